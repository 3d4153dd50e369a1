// Test harness: the real programs, run as real processes on real ptys.
//
//   open_serial_pty()     a pty pair playing a serial device; the test holds
//                         the master (non-blocking), the program opens the
//                         slave by its path
//   launch(argv, opts)    starts a program with standard input and output on
//                         a fresh pty (its controlling terminal, playing the
//                         user's terminal), on pipes, or output into a file
//   read_until / drain    reads with a deadline, never blocks for ever
//   holders_of(path)      processes that hold a file open
//   lines_match           log lines against patterns, '#' for a line number
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

#include "unique_fd.h"

namespace harness {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

// True where the suite runs under user-mode emulation (a board's build on a
// PC, through qemu-user). Some platform services do not exist there: tests
// that need them skip with the reason, never silently.
#if defined(VARO_EMULATED) && VARO_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif
// Why: qemu-user knows no seccomp filters (the stand-in driver, a failing
// fork), and does not translate the speed constant B921600 for ARM guests.
constexpr const char* no_seccomp_under_emulation = "user-mode emulation installs no seccomp filters";
constexpr const char* no_921600_under_emulation =
    "921600 not checked: user-mode emulation reads B921600 back as speed 0 for ARM guests";

struct serial_pty {
    unique_fd master;
    std::string path;  // the slave, as the program opens it
};
serial_pty open_serial_pty();

// Settings of a pty as its slave side has them, read through the master.
termios settings_of(int master);

enum class stdio_mode {
    terminal,     // stdin, stdout and stderr on a new pty, the controlling
                  // terminal; the program runs as a shell's foreground job
    pipes,        // stdin and stdout on pipes, stderr on a pipe of its own
    output_file,  // stdin on a pipe, stdout and stderr into `output_file`
};

struct launch_options {
    stdio_mode mode = stdio_mode::pipes;
    std::string output_file;
    std::vector<std::string> environment;    // extra NAME=value entries
    std::function<void()> before_exec;       // runs in the child, before exec
    std::function<void()> after_job;         // terminal: runs in the session
                                             // leader once the program has
                                             // ended, as a shell's next read
};

class process {
public:
    process() = default;
    process(process&& other) noexcept;
    process& operator=(process&& other) noexcept;
    ~process();

    pid_t pid = -1;      // the process to wait for (the shell in terminal mode)
    pid_t job = -1;      // the program itself
    unique_fd terminal;  // master of the user's terminal (stdio_mode::terminal)
    unique_fd input;     // write end of standard input (pipes, output_file)
    unique_fd output;    // read end of standard output (pipes)
    unique_fd errors;    // read end of standard error (pipes)

    // Waits for the program to end; its wait status, or nullopt on timeout.
    std::optional<int> wait(duration timeout);
    void close_input() { input.reset(); }

private:
    bool reaped_ = false;
};

process launch(const std::vector<std::string>& argv, launch_options options = {});

// Path of a program built by the project.
std::string program(std::string_view name);

// Reads `fd` until `wanted` has been seen or the deadline passes; returns
// all that was read. `seen` accumulates across calls.
bool read_until(int fd, std::string_view wanted, std::string& seen, duration timeout = 5s);
// Reads `fd` until end of input (or EIO, a pty whose other side is gone)
// or the deadline.
std::string drain(int fd, duration timeout = 5s);
void write_all(int fd, std::string_view bytes);
// Writes `bytes` to `to` while reading `from`, until `wanted` bytes have
// been read, `from` ends or the deadline passes; returns what was read.
// For floods larger than what the other side buffers.
std::string pump(int to, std::string_view bytes, int from, std::size_t wanted, duration timeout = 20s);

// How a process ended, readable in a failure: "exit 0", "signal 9".
std::string exited(int wait_status);
std::string exit_text(int code);
std::string signal_text(int number);

bool eventually(const std::function<bool()>& condition, duration timeout = 5s);
std::vector<pid_t> holders_of(const std::string& path);

std::string hex_dump(std::string_view bytes);
std::string read_file(const std::string& path);
// A fresh directory below the build tree, removed with the harness object.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// The log lines in `text` (carriage returns of a terminal dropped), matched
// in order against `patterns`: '#' stands for a line number, every other
// character stands for itself. Returns an empty string, or what differs.
std::string lines_match(std::string_view text, const std::vector<std::string>& patterns);
std::vector<std::string> lines_of(std::string_view text);

}  // namespace harness
