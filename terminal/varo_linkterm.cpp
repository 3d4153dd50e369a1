// varo_linkterm: an interactive terminal on a serial device.
//
//   varo_linkterm [device [speed]]     default /dev/ttyUSB0 at 115200 bit/s
//   varo_linkterm -h | --help          the usage and the keys
//
// The port is opened and locked (open_device: a port another program holds,
// by its flock or a lock file, or the user's own terminal, is refused
// before anything is sent to it or set on it), then the program splits in
// two. The keyboard process (the parent) sends every byte typed to the
// port, through the session's queue of keys, never waiting for the port;
// the relay process (the child) copies every byte the port sends to the
// screen. Each reads whatever has arrived, up to a buffer, and passes it
// on with one write.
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
// keyboard process), the screen gone (the same), an ending signal, the
// end of either process (session.h), a port that cannot be used.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ending_signals.h"
#include "ignore_result.h"
#include "log.h"
#include "session.h"
#include "util.h"
#include "write_all.h"

namespace {

constexpr const char* default_device = "/dev/ttyUSB0";
constexpr int default_speed = 115200;
constexpr int escape_code = 37;  // '%'
constexpr int relay_lost_status = 2;  // the relay ended, not by the session's end
constexpr std::string_view usage =
    "usage: varo_linkterm [device [speed]]  (default /dev/ttyUSB0 115200)\n"
    "Every key goes to the device as typed, Ctrl-C included; % ends.\n";

// Cleared by input_command when the keyboard relay stops. Each process has
// its own copy after the split.
int keep_running = 1;

// What the relay's read takes at most: the line discipline's own buffer.
constexpr std::size_t chunk_size = 4096;
using chunk = std::array<unsigned char, chunk_size>;

// Until the split, an ending signal, or a stop sent by kill, waits for the
// keyboard process's handlers: it must leave no relay process behind, nor a
// line in its session mode. (SIGTTOU is not held: a session started in the
// background must stop before it sets the user's terminal, not set it.)
constexpr std::array stop_by_kill{SIGTSTP};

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

// Reads what `fd` holds, at least one byte, at most `buffer`'s size.
// Waits for it in poll where `fd` is non-blocking (the port, on a system
// without /proc: session.h). Returns the
// count, or -1 at its end (a hang-up) or on a failed read.
ssize_t read_some(int fd, std::span<unsigned char> buffer)
{
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            return got;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        log_debug("fd %d ERROR\n", fd);
        return -1;
    }
}

// Keys from the user's terminal: what it holds, up to `keys`' size. From a
// pipe or a file: one byte, so that nothing past the escape code is read.
// Returns the count, or -1 at the end of input.
ssize_t read_keys(int fd, std::span<unsigned char> keys)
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

// How the keyboard relay stopped.
enum class keys_end { escaped, input_ended, relay_ended };

// Keyboard to port until the escape code, the end of input or the relay's
// end. Keys before the escape code are sent as far as the port takes them;
// nothing after it is. At the end of input every key is sent.
keys_end input_command(int input, int output)
{
    while (keep_running != 0) {
        const std::span<unsigned char> room = session_wait_for_keys(input, output);
        if (room.empty()) {
            return keys_end::relay_ended;
        }
        const ssize_t got = read_keys(input, room);
        if (got < 0) {
            log_debug("file closed!!");
            keep_running = 0;
            return session_wait_for_keys(-1, output).empty() ? keys_end::relay_ended : keys_end::input_ended;
        }
        const auto typed = room.first(static_cast<std::size_t>(got));
        const auto escape = std::find(typed.begin(), typed.end(), escape_code);
        session_send_keys(output, static_cast<std::size_t>(escape - typed.begin()));
        if (escape != typed.end()) {
            log_debug("User entered the escape code.");
            log_debug("Exiting program!");
            keep_running = 0;
        }
    }
    return keys_end::escaped;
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
// process and the relay process, each with its handlers. Returns the relay's process id in the keyboard
// process, 0 in the relay process, or the negative system error code of a
// failed split, the lines then back as found.
pid_t start_session(int port)
{
    const pid_t keyboard = getpid();
    session_handle_signals();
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
    } else {
        session_become_relay(keyboard);
    }
    return relay;
}

// The keyboard process's end, returning the exit status. After the escape
// code or the end of input: keys typed after the escape code dropped, the
// relay process killed by the kill command, everything put back. After
// the relay process has ended on its own: everything put back, and why.
int end_keyboard(pid_t relay, keys_end end)
{
    if (end == keys_end::relay_ended) {
        session_restore();
        const int status = session_relay_wait_status();
        const bool killed = WIFSIGNALED(status);
        log_error("The relay process %s %d: the session ends", killed ? "was killed by signal" : "ended with status",
                  killed ? WTERMSIG(status) : WEXITSTATUS(status));
        return relay_lost_status;
    }
    if (end == keys_end::escaped) {
        session_drop_keys(STDIN_FILENO);
    }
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

// `text` is `word`, in a loop: one C library import less.
bool same_text(const char* text, const char* word)
{
    while (*word != '\0' && *text == *word) {
        ++text;
        ++word;
    }
    return *text == *word;
}

// A session on `device` at `speed`, or an exit status at once (the usage
// shown, or an option refused).
struct request {
    const char* device = default_device;
    int speed = default_speed;
    int exit_status = -1;  // -1: run the session
};

request read_arguments(int argc, char* argv[])
{
    if (argc > 1 && argv[1][0] == '-') {
        if (same_text(argv[1], "-h") || same_text(argv[1], "--help")) {
            ignore_result(write(STDOUT_FILENO, usage.data(), usage.size()));
            return {.exit_status = EXIT_SUCCESS};
        }
        log_error("Unknown option %s (%s -h shows the usage)", argv[1], argv[0]);
        return {.exit_status = EXIT_FAILURE};
    }
    return {argc > 1 ? argv[1] : default_device, argc > 2 ? read_decimal(argv[2]) : default_speed};
}

}  // namespace

int main(int argc, char* argv[])
{
    const request asked = read_arguments(argc, argv);
    if (asked.exit_status >= 0) {
        return asked.exit_status;
    }
    session_reset_signals();
    ending_signals_held held(stop_by_kill);

    // A held port is refused at once: the person at the terminal decides.
    const int port = open_device(asked.device, asked.speed, {.take = session_take_port});
    if (port == device_busy) {
        log_error("Device %s is in use by another program%s", asked.device, port_holder_text().data());
    }
    if (port == device_refused) {
        log_error("Device %s is the terminal this program runs on", asked.device);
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
        // The device is gone (or a read failed): everything goes back.
        log_debug("Try to close uart");
        session_restore();
        log_debug("Result of close uart=%d\n", close(port));
        return exit_status_of(run_kill_command(keyboard));
    }
    const keys_end end = input_command(STDIN_FILENO, session_key_port());
    log_debug("Exiting Varo's linkterm");
    return end_keyboard(relay, end);
}
