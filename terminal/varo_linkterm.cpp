// varo_linkterm: an interactive terminal on a serial device.
//
//   varo_linkterm [device [speed]]     default /dev/ttyUSB0 at 115200 bit/s
//
// The port is opened and locked (open_device: a port another program holds,
// by its flock or a lock file, or the user's own terminal, is refused before
// anything is sent to it or set on it), then the program splits in two. The keyboard process (the
// parent) sends every byte typed to the port; the relay process (the
// child) copies every byte the port sends to the screen. Each reads
// whatever has arrived, up to a buffer, and passes it on with one write.
// The port is in relaying mode from the moment it is the program's, the
// user's terminal in key mode from just before the split, both to the end
// (session.h, which also puts them back).
//
// Standard input that is no terminal (a pipe, a file) is read byte by
// byte, so that what follows the escape code stays unread for whoever
// reads it next. On a terminal, keys after the escape code (the rest of a
// paste, keys typed ahead) are dropped: the shell would run them.
//
// The ways out, and the status of each, are in the man page,
// varo_linkterm(1): '%' or the end of input (the keyboard process kills the
// relay process), the device's hang-up (the relay process kills the
// keyboard process), the screen gone (the same), an ending signal, a port
// that cannot be used.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <span>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ending_signals.h"
#include "ignore_result.h"
#include "log.h"
#include "monotonic_clock.h"
#include "session.h"
#include "util.h"
#include "uucp_lock.h"
#include "write_all.h"

namespace {

constexpr const char* default_device = "/dev/ttyUSB0";
constexpr int default_speed = 115200;
constexpr int escape_code = 37;  // '%'

// Cleared by input_command when the keyboard relay stops. Each process has
// its own copy after the split.
int keep_running = 1;

// What one read takes at most, either way: the size of the line
// discipline's own input buffer, so one read can empty it.
constexpr std::size_t chunk_size = 4096;
using chunk = std::array<unsigned char, chunk_size>;

// After the escape code, keys are dropped until the user's terminal has
// been quiet this long (a long paste arrives in pieces), or at most for
// the limit.
constexpr int pending_keys_quiet_ms = 100;
constexpr int pending_keys_limit_ms = 5000;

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

// Passes keys on to the port. A failed write drops them: the port has
// gone, which the relay process finds out and ends the session for.
void pass_on(int fd, std::span<const unsigned char> bytes)
{
    ignore_result(write_all(fd, bytes));
}

// Reads what `fd` holds, at least one byte, at most a chunk. Returns the
// count, or -1 at its end (a hang-up) or on a failed read.
ssize_t read_some(int fd, chunk& buffer)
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

// Keys from the user's terminal: what it holds, up to a chunk. From a pipe
// or a file: one byte, so that nothing past the escape code is read.
// Returns the count, or -1 at the end of input.
ssize_t read_keys(int fd, chunk& keys)
{
    if (session_keys_from_terminal()) {
        return read_some(fd, keys);
    }
    const int value = getche(fd);
    if (value < 0) {
        return -1;
    }
    keys[0] = static_cast<unsigned char>(value);
    return 1;
}

// After the escape code: what the user's terminal holds or is still
// receiving would go to the shell that reads the terminal next, and run
// there. Drops it until the terminal has been quiet for a moment, within a
// bound. A pipe's rest is for its next reader.
void discard_pending_keys(int fd)
{
    if (!session_keys_from_terminal()) {
        return;
    }
    const deadline limit = deadline::after_ms(pending_keys_limit_ms);
    pollfd keys{fd, POLLIN, 0};
    do {
        tcflush(fd, TCIFLUSH);
    } while (poll(&keys, 1, pending_keys_quiet_ms) > 0 && (keys.revents & POLLIN) != 0 && !limit.passed());
}

// Keyboard to port until the escape code or the end of input. Keys before
// the escape code are sent; nothing after it is.
void input_command(int input, int output)
{
    chunk keys;
    while (keep_running != 0) {
        const ssize_t got = read_keys(input, keys);
        if (got < 0) {
            log_debug("file closed!!");
            keep_running = 0;
            break;
        }
        const auto typed = std::span(keys).first(static_cast<std::size_t>(got));
        const auto escape = std::find(typed.begin(), typed.end(), escape_code);
        pass_on(output, std::span(typed.begin(), escape));
        if (escape != typed.end()) {
            log_debug("User entered the escape code.");
            log_debug("Exiting program!");
            keep_running = 0;
            discard_pending_keys(input);
            break;
        }
    }
}

// Port to screen, as it arrives, until the port fails (the device is gone)
// or the screen does (a closed pipe).
void output_response(int input, int output)
{
    chunk buffer;
    while (keep_running != 0) {
        const ssize_t got = read_some(input, buffer);
        if (got < 0 || write_all(output, std::span(buffer).first(static_cast<std::size_t>(got))) != 0) {
            break;
        }
    }
}

// Puts both lines in their session modes and splits into the keyboard
// process and the relay process, the keyboard process ready to end the
// session on a signal. Returns the relay's process id in the keyboard
// process, 0 in the relay process, or the negative system error code of a
// failed split, the lines then back as found.
pid_t start_session(int port)
{
    session_begin(port);
    std::fflush(stdout);
    const pid_t relay = fork();
    if (relay < 0) {
        const int error = errno;
        session_restore();
        return -error;
    }
    if (relay > 0) {
        session_relay_started(relay);
        session_handle_signals();
    }
    return relay;
}

// The keyboard process's end: the relay process killed by the kill
// command, then everything put back. Returns the exit status.
int end_keyboard(pid_t relay)
{
    const int status = run_kill_command(relay);
    {
        // Once reaped, the relay's process id may be another process's: a
        // signal's restore in between must not kill that.
        const ending_signals_held held;
        if (status == 0 && waitpid(relay, nullptr, 0) == relay) {
            session_relay_reaped();
        }
    }
    session_restore();
    return exit_status_of(status);
}

// " (process N)" for the process a lock file of the port named, or
// nothing: who holds a port found in use.
std::array<char, 32> port_holder()
{
    std::array<char, 32> text{};
    if (const pid_t holder = uucp_lock_holder(); holder > 0) {
        std::snprintf(text.data(), text.size(), " (process %d)", static_cast<int>(holder));
    }
    return text;
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* const device = argc > 1 ? argv[1] : default_device;
    const int speed = argc > 2 ? read_decimal(argv[2]) : default_speed;

    // A screen that goes away (a closed pipe) is found out by a failed
    // write, never by a signal that would end a process before it puts
    // anything back.
    signal(SIGPIPE, SIG_IGN);
    // An ending signal, or a stop sent by kill, waits for the keyboard
    // process's handlers: it must leave no relay process behind, nor a line
    // in its session mode. (SIGTTOU is not held: a session started in the
    // background must stop before it sets the user's terminal, not set it.)
    constexpr std::array stop_by_kill{SIGTSTP};
    ending_signals_held held(stop_by_kill);

    // A held port is refused at once: the person at the terminal decides.
    const int port = open_device(device, speed, {.take = session_take_port});
    if (port == device_busy) {
        log_error("Device %s is in use by another program%s", device, port_holder().data());
    }
    if (port == device_refused) {
        log_error("Device %s is the terminal this program runs on", device);
    }
    if (port < 0) {
        log_error("Open device failed !!");
        return EXIT_FAILURE;
    }
    log_debug("Open Uart and set baud rate OK!!");
    keep_running = 1;

    const pid_t keyboard = getpid();
    const pid_t relay = start_session(port);
    held.let_go();
    if (relay < 0) {
        log_error("Cannot split into keyboard and relay process: %s", std::strerror(-relay));
        return EXIT_FAILURE;
    }
    if (relay == 0) {
        output_response(port, STDOUT_FILENO);
        // The device is gone (or a read failed): everything goes back, the
        // user's terminal too, as the keyboard process dies inside a read.
        log_debug("Try to close uart");
        session_restore();
        const int result = close(port);
        log_debug("Result of close uart=%d\n", result);
        return exit_status_of(run_kill_command(keyboard));
    }
    input_command(STDIN_FILENO, port);
    log_debug("Exiting Varo's linkterm");
    return end_keyboard(relay);
}
