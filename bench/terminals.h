// The terminals under test, each run as it would be for a person: its
// standard input and output on a pty (the user's terminal, through the
// harness's launch, as a shell's foreground job), the serial device played
// by a second pty whose master the bench holds. Both ptys start from a
// fresh pty's settings, as a real port after boot.
//
//   open_device_pty()            the device: master non-blocking, the slave
//                                for the program to open (a process that
//                                has a port open holds it: the programs
//                                refuse or wait for such a port)
//   device.hold()                the slave held from now on, so that the
//                                device never looks hung up: once the
//                                program has it
//   installed(program)           whether the program can be started here
//   start(program, device)       the program running on the device
//   wait_until_ready(run, dev)   true once it holds the device, its banner
//                                read and thrown away
//   stop(program, run)           its quit keys (or SIGTERM), then SIGKILL to
//                                what is left
//   discard_for(fd, ms)          reads and forgets what arrives for a while
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "unique_fd.h"

struct device_pty {
    harness::serial_pty pty;
    unique_fd slave;  // held once the program has the device
    void hold();
    [[nodiscard]] int master() const { return pty.master.get(); }
    [[nodiscard]] const std::string& path() const { return pty.path; }
};

struct terminal_program {
    std::string name;
    std::vector<std::string> argv;  // "{device}" stands for the device path
    std::string quit_keys;          // typed to end it; empty: SIGTERM
};

struct running {
    harness::process process;
    [[nodiscard]] int user() const { return process.terminal.get(); }  // master of the user's terminal
    [[nodiscard]] pid_t program() const { return process.job; }
};

[[nodiscard]] device_pty open_device_pty();
[[nodiscard]] bool installed(const terminal_program& program);
[[nodiscard]] running start(const terminal_program& program, const device_pty& device);
[[nodiscard]] bool wait_until_ready(const running& run, const device_pty& device);
void stop(const terminal_program& program, running& run);
void discard_for(int fd, int ms);
void pause_ms(int ms);
