// varo_linkterm: an interactive terminal on a serial device.
//
//   varo_linkterm [device [speed]]     default /dev/ttyUSB0 at 115200 bit/s
//
// After the port is open the program splits in two. The keyboard process
// (the parent) sends every byte typed to the port; the relay process (the
// child) copies every byte the port sends to the screen.
//
// From the split to the end both lines are in a mode of their own. The
// user's terminal is in key mode (see for_keys): what is typed or pasted
// reaches the program as it comes, neither line-edited nor echoed by the
// terminal, while Ctrl-C and Ctrl-\ still end the program and Enter still
// reads as a line feed. The port is in relaying mode (see for_relaying), so
// that the device's bytes reach the screen exactly as sent and none goes
// back to the device as an echo. A port that echoed would hand a board's
// shell its own output as typed input, and a modem its own reply as a new
// command. Each side reads whatever has arrived, up to a buffer, and passes
// it on with one write: no settings call per byte, which on a USB serial
// adapter would cost a USB transfer each. The port's speed, RTS/CTS and
// output processing stay as the opener set them.
//
// Standard input that is no terminal (a pipe, a file) is read byte by
// byte, so that what follows the escape code stays unread for whoever
// reads it next. On a terminal, keys after the escape code (the rest of a
// paste, keys typed ahead) are dropped: the shell would run them.
//
// One program at a time uses the port: it is locked (flock) as the modem
// tool locks its port, and a port another program holds is refused before
// anything is sent to it or set on it.
//
// Ways out, and the settings as found put back on the user's terminal and,
// while the device is still there, on the port, on each one:
//   '%' typed, or standard input ends   the keyboard process kills the relay
//                                       process and ends with the kill
//                                       command's status (0)
//   the device hangs up                 the relay process closes the port,
//                                       puts the user's terminal back and
//                                       kills the keyboard process (signal 9)
//   SIGINT (Ctrl-C), SIGQUIT, SIGTERM   the keyboard process puts the user's
//   or SIGHUP                           terminal back, kills the relay
//                                       process and dies of the signal
//   the device cannot be opened, is     status 1
//   held by another program, or the
//   split fails

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "ending_signals.h"
#include "ignore_result.h"
#include "line_settings.h"
#include "log.h"
#include "unique_fd.h"
#include "util.h"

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

// After the escape code, keys are dropped until the user's terminal has
// been quiet this long (a long paste arrives in pieces), or at most for
// the limit.
constexpr int pending_keys_quiet_ms = 100;
constexpr long pending_keys_limit_ms = 5000;

// Settings as found at the start, for the ways out: the user's terminal in
// key mode, the port in relaying mode. Plain system calls put them back, so
// a signal handler can too.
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

// Puts the user's terminal into key mode and the port into relaying mode,
// keeping their settings as found for restore_keyboard and restore_port.
// Standard input that is no terminal, and a port whose settings cannot be
// read, are left alone.
void enter_session_modes(int port)
{
    if (read_line_settings(STDIN_FILENO, keyboard_as_found) == 0) {
        have_keyboard_settings = 1;
        apply_line_settings(STDIN_FILENO, for_keys(keyboard_as_found));
    }
    if (read_line_settings(port, port_as_found) == 0) {
        port_fd = port;
        apply_line_settings(port, for_relaying(port_as_found));
    }
}

// Keyboard process, on an ending signal: the user's terminal is in key
// mode, and the relay process still holds the port. Only async-signal-safe
// calls here.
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

// Milliseconds on the monotonic clock.
long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Makes `device` this program's alone, before anything is sent to it or
// set on it: two programs on one port would each get part of what the
// device sends. Returns the descriptor that holds the lock (kept open for
// the whole session, by both processes), or -1 when the device cannot be
// opened or another program holds it (`busy` then says which).
int claim_device(const char* device, bool& busy)
{
    busy = false;
    unique_fd claim(open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!claim.valid()) {
        return -1;
    }
    if (flock(claim.get(), LOCK_EX | LOCK_NB) != 0) {
        busy = true;
        return -1;
    }
    return claim.release();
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

// Reads what `fd` holds, at least one byte, at most a buffer. Returns the
// count, or -1 at its end (a hang-up) or on a failed read.
static ssize_t read_some(int fd, std::span<unsigned char, chunk_size> buffer)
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

// Keys from the user's terminal: what it holds, up to a buffer. From a pipe
// or a file: one byte, so that nothing past the escape code is read.
// Returns the count, or -1 at the end of input.
static ssize_t read_keys(int fd, std::span<unsigned char, chunk_size> keys)
{
    if (have_keyboard_settings != 0) {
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
// receiving (the rest of a paste, keys typed ahead) would go to the shell
// that reads the terminal next, and run there. Drops it until the terminal
// has been quiet for a moment, within a bound.
static void discard_pending_keys(int fd)
{
    if (have_keyboard_settings == 0) {
        return;  // a pipe's rest is for its next reader
    }
    const long start = now_ms();
    pollfd keys{fd, POLLIN, 0};
    do {
        tcflush(fd, TCIFLUSH);
    } while (poll(&keys, 1, pending_keys_quiet_ms) > 0 && (keys.revents & POLLIN) != 0 &&
             now_ms() - start < pending_keys_limit_ms);
}

// Keyboard to port until the escape code or the end of input. Keys before
// the escape code are sent; nothing after it is.
static void input_command(int input, int output)
{
    std::array<unsigned char, chunk_size> keys;
    while (keep_running != 0) {
        const ssize_t got = read_keys(input, keys);
        if (got < 0) {
            log_debug("file closed!!");
            keep_running = 0;
            break;
        }
        const auto typed = std::span(keys).first(static_cast<std::size_t>(got));
        const auto escape = std::find(typed.begin(), typed.end(), escape_code);
        write_fully(output, std::span(typed.begin(), escape));
        if (escape != typed.end()) {
            log_debug("User entered the escape code.");
            log_debug("Exiting program!");
            keep_running = 0;
            discard_pending_keys(input);
            break;
        }
    }
}

// Port to screen, as it arrives, until the port fails (the device is gone).
static void output_response(int input, int output)
{
    std::array<unsigned char, chunk_size> buffer;
    while (keep_running != 0) {
        const ssize_t got = read_some(input, buffer);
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

    bool busy = false;
    const unique_fd claim(claim_device(device, busy));
    if (busy) {
        log_error("Device %s is in use by another program", device);
        log_error("Open device failed !!");
        return EXIT_FAILURE;
    }
    // A device that cannot be opened is the opener's to report.
    const int port = open_device(device, speed);
    if (port < 0 || !claim.valid()) {
        log_error("Open device failed !!");
        return EXIT_FAILURE;
    }
    log_debug("Open Uart and set baud rate OK!!");
    keep_running = 1;

    // Until the keyboard process has its handlers, an ending signal waits:
    // it must not leave a relay process behind, nor a line in its session
    // mode.
    ending_signals_held held;
    enter_session_modes(port);
    std::fflush(stdout);
    const pid_t keyboard = getpid();
    const pid_t relay = fork();
    if (relay < 0) {
        const int error = errno;
        restore_port();
        restore_keyboard();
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
        // The keyboard process is about to die inside a read, with the
        // user's terminal in key mode: put it back first.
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
    restore_keyboard();
    return exit_status_of(status);
}
