// varo_linkterm: an interactive terminal on a serial device.
//
//   varo_linkterm [device [speed]]     default /dev/ttyUSB0 at 115200 bit/s
//
// After the port is open the program splits in two. The keyboard process
// (the parent) sends every byte typed to the port; the relay process (the
// child) copies every byte the port sends to the screen.
//
// The keyboard process switches canonical input and echo off on the user's
// terminal only around each single-byte read, so between reads the user's
// terminal is in its own mode. The port is different: from the split to
// the end it is in relaying mode (see for_relaying), so that the device's
// bytes reach the screen exactly as sent and none goes back to the device
// as an echo. A port that echoed would hand a board's shell its own output
// as typed input, and a modem its own reply as a new command. The relay
// reads whatever has arrived, up to a buffer, and shows it with one write:
// no settings call per byte, which on a USB serial adapter would cost a
// USB transfer each. The port's speed, flow control and output processing
// stay as the opener set them.
//
// Ways out, and the port's settings as found put back on each one while
// the device is still there:
//   '%' typed, or standard input ends   the keyboard process kills the relay
//                                       process and ends with the kill
//                                       command's status (0)
//   the device hangs up                 the relay process closes the port,
//                                       puts the user's terminal back and
//                                       kills the keyboard process (signal 9)
//   SIGINT (Ctrl-C), SIGQUIT, SIGTERM   the keyboard process puts the user's
//   or SIGHUP                           terminal back, kills the relay
//                                       process and dies of the signal
//   the device cannot be opened, or     status 1
//   the split fails

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ending_signals.h"
#include "ignore_result.h"
#include "line_settings.h"
#include "log.h"
#include "util.h"

namespace {

constexpr const char* default_device = "/dev/ttyUSB0";
constexpr int default_speed = 115200;
constexpr int escape_code = 37;  // '%'

// Cleared by input_command when the keyboard relay stops. Each process has
// its own copy after the split.
int keep_running = 1;

// What a relay read takes at most: the size of the line discipline's own
// input buffer, so one read can empty it.
constexpr std::size_t relay_buffer_size = 4096;

// Settings as found at the start, for the ways out that leave a read
// unfinished or the port in relaying mode. Plain system calls put them
// back, so a signal handler can too.
line_settings keyboard_as_found{};
volatile sig_atomic_t have_keyboard_settings = 0;
line_settings port_as_found{};
volatile sig_atomic_t port_fd = -1;
volatile sig_atomic_t relay_pid = 0;

void restore_keyboard()
{
    if (have_keyboard_settings != 0) {
        apply_line_settings(STDIN_FILENO, keyboard_as_found);
    }
}

void restore_port()
{
    if (port_fd >= 0) {
        apply_line_settings(port_fd, port_as_found);
    }
}

// Puts the port into relaying mode, keeping its settings as found for
// restore_port. A port whose settings cannot be read is left alone.
void enter_relaying_mode(int port)
{
    if (read_line_settings(port, port_as_found) == 0) {
        port_fd = port;
        apply_line_settings(port, for_relaying(port_as_found));
    }
}

// Keyboard process, on an ending signal: a read may be half done with echo
// and canonical input off, and the relay process still holds the port.
// Only async-signal-safe calls here.
extern "C" void end_on_signal(int signal_number)
{
    restore_keyboard();
    if (relay_pid > 0) {
        kill(relay_pid, SIGKILL);
        waitpid(relay_pid, nullptr, 0);
    }
    // Only now: while the relay was reading, the port had to stay quiet.
    restore_port();
    // The disposition is back to default (SA_RESETHAND): die of the signal,
    // so the caller sees how the program ended.
    raise(signal_number);
}

void handle_ending_signals()
{
    struct sigaction action{};
    action.sa_handler = end_on_signal;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);
    for (const int signal_number : ending_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

// An exit status from a wait status: a command that did not run, or did not
// exit by itself, is a failure.
int exit_status_of(int wait_status)
{
    if (wait_status != -1 && WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return EXIT_FAILURE;
}

// Runs "kill -9 <pid>" through the command interpreter and returns its
// wait status, as system() gives it.
int run_kill_command(pid_t pid)
{
    std::array<char, 128> command{};
    std::snprintf(command.data(), command.size(), "kill -9 %d", static_cast<int>(pid));
    std::fflush(stdout);
    return std::system(command.data());
}

// Writes all of `bytes`, in as many writes as the output takes. A failed
// write drops the rest: relayed bytes have nowhere better to go.
void write_fully(int fd, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t done = write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
}

}  // namespace

// Reads what the port holds, at least one byte, at most a buffer. Returns
// the count, or -1 at the port's end (a hang-up) or on a failed read.
static ssize_t read_port(int fd, std::span<unsigned char, relay_buffer_size> buffer)
{
    ssize_t got = 0;
    do {
        got = read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        log_debug("fd %d ERROR\n", fd);
        return -1;
    }
    return got;
}

// Keyboard to port, byte by byte, until the escape code or a failed read.
static void input_command(int input, int output)
{
    while (keep_running != 0) {
        const int value = getche(input);
        if (value < 0) {
            log_debug("file closed!!");
            keep_running = 0;
            break;
        }
        if (value == escape_code) {
            log_debug("User entered the escape code.");
            log_debug("Exiting program!");
            keep_running = 0;
            break;
        }
        const unsigned char byte = static_cast<unsigned char>(value);
        ignore_result(write(output, &byte, 1));
    }
}

// Port to screen, as it arrives, until the port fails (the device is gone).
static void output_response(int input, int output)
{
    std::array<unsigned char, relay_buffer_size> buffer;
    while (keep_running != 0) {
        const ssize_t got = read_port(input, buffer);
        if (got < 0) {
            break;
        }
        write_fully(output, std::span(buffer).first(static_cast<std::size_t>(got)));
    }
}

int main(int argc, char* argv[])
{
    const char* const device = argc > 1 ? argv[1] : default_device;
    const int speed = argc > 2 ? read_decimal(argv[2]) : default_speed;

    const int port = open_device(device, speed);
    if (port < 0) {
        log_error("Open device failed !!");
        return EXIT_FAILURE;
    }
    log_debug("Open Uart and set baud rate OK!!");
    keep_running = 1;

    have_keyboard_settings = read_line_settings(STDIN_FILENO, keyboard_as_found) == 0 ? 1 : 0;

    // Until the keyboard process has its handlers, an ending signal waits:
    // it must not leave a relay process behind, nor the port in relaying
    // mode.
    ending_signals_held held;
    enter_relaying_mode(port);
    std::fflush(stdout);
    const pid_t keyboard = getpid();
    const pid_t relay = fork();
    if (relay < 0) {
        const int error = errno;
        restore_port();
        held.let_go();
        log_error("Cannot split into keyboard and relay process: %s", std::strerror(error));
        return EXIT_FAILURE;
    }
    if (relay == 0) {
        held.let_go();
        output_response(port, STDOUT_FILENO);
        // The port failed: the device is gone, or a read failed with the
        // device still there, which then gets its settings back.
        log_debug("Try to close uart");
        restore_port();
        const int result = close(port);
        log_debug("Result of close uart=%d\n", result);
        // The keyboard process is about to die inside a read, with echo and
        // canonical input off: put the user's terminal back first.
        restore_keyboard();
        return exit_status_of(run_kill_command(keyboard));
    }

    relay_pid = relay;
    handle_ending_signals();
    held.let_go();
    input_command(STDIN_FILENO, port);
    log_debug("Exiting Varo's linkterm");
    const int status = run_kill_command(relay);
    if (status == 0) {
        // Reaped, the relay process no longer holds the port when we end.
        waitpid(relay, nullptr, 0);
    }
    restore_port();
    return exit_status_of(status);
}
