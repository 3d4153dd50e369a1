// varo_linkterm: an interactive terminal on a serial device.
//
//   varo_linkterm [-r] [-e KEY] [--] [device [speed]]
//                                      default /dev/ttyUSB0 at 115200 bit/s
//   varo_linkterm -h | --help          the usage, the keys, the statuses
//
// (The command line: options.h.) The port is opened and locked
// (open_device: a port another program holds, by its flock or a lock file,
// or the user's own terminal, is refused before anything is sent to it or
// set on it), then the program splits in two. The keyboard process (the
// parent) sends every byte typed to the port, through the session's queue
// of keys, never waiting for the port; the relay process (the child)
// copies every byte the port sends to the screen. Each reads whatever has
// arrived, up to a buffer, and passes it on with one write.
// The port is in relaying mode from the moment it is the program's, the
// user's terminal in key mode from just before the split, both to the end
// (session.h, which also puts them back).
//
// The escape key ('%', or the one -e chose) ends the session; it is
// compared with a variable set once. Standard input that is no terminal (a
// pipe, a file) is read byte by byte, so that what follows the escape key
// stays unread for whoever reads it next. On a terminal, keys after it
// (the rest of a paste, keys typed ahead) are dropped on every way out:
// the shell would run them.
//
// When the device hangs up, the relay process ends, and the keyboard
// process ends the session saying so; with --reconnect it lets the port
// go instead, waits for the same path to come back (device_watch.h; keys
// typed meanwhile dropped, but the escape key, which ends the session),
// claims it as at the start and splits off a new relay process.
//
// The ways out, and the status of each, are in the man page,
// varo_linkterm(1): the escape key or the end of input (the keyboard
// process kills the relay process), the device's hang-up (the relay
// process ends, the keyboard process ends the session), the screen gone
// (the relay process kills the keyboard process), an ending signal, the
// end of either process (session.h), a port that cannot be used.

#include <algorithm>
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
#include "log.h"
#include "options.h"
#include "port_claim.h"
#include "session.h"
#include "util.h"
#include "write_all.h"

namespace {

constexpr int relay_lost_status = 2;  // the relay ended, not by the session's end
// The device hung up: the relay process's status, and then the program's.
constexpr int hung_up_status = 3;

// Cleared by input_command when the keyboard relay stops. Each process has
// its own copy after the split.
int keep_running = 1;
// The key that ends the session, as the command line chose it.
unsigned char escape_key = '%';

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

// How the keyboard relay stopped.
enum class keys_end { escaped, input_ended, relay_ended, split_failed };

// Keyboard to port until the escape key, the end of input or the relay's
// end. Keys before the escape key are sent as far as the port takes them;
// nothing after it is. At the end of input every key is sent.
keys_end input_command(int input, int output)
{
    while (keep_running != 0) {
        const std::span<unsigned char> room = session_wait_for_keys(input, output);
        if (room.empty()) {
            return keys_end::relay_ended;
        }
        const ssize_t got = session_read_keys(input, room);
        if (got < 0) {
            log_debug("file closed!!");
            keep_running = 0;
            return session_wait_for_keys(-1, output).empty() ? keys_end::relay_ended : keys_end::input_ended;
        }
        const auto typed = room.first(static_cast<std::size_t>(got));
        const auto escape = std::find(typed.begin(), typed.end(), escape_key);
        session_send_keys(output, static_cast<std::size_t>(escape - typed.begin()));
        if (escape != typed.end()) {
            log_debug("User entered the escape code.");
            log_debug("Exiting program!");
            keep_running = 0;
        }
    }
    return keys_end::escaped;
}

// Port to screen, as it arrives, until the port fails (the device is gone:
// true) or the screen does (a closed pipe: false).
bool output_response(int input, int output)
{
    chunk buffer;
    for (;;) {
        const ssize_t got = session_read(input, buffer);
        if (got < 0) {
            return true;
        }
        if (write_all(output, std::span(buffer).first(static_cast<std::size_t>(got))) != 0) {
            return false;
        }
    }
}

// The relay process, to its end; its exit status. The device gone: the
// keyboard process, which learns it, puts everything back. The screen
// gone: the relay puts everything back and ends the keyboard process.
int relay_to_screen(int port, pid_t keyboard)
{
    if (output_response(port, STDOUT_FILENO)) {
        return hung_up_status;
    }
    log_debug("Try to close uart");
    session_restore();
    log_debug("Result of close uart=%d\n", close(port));
    return exit_status_of(run_kill_command(keyboard));
}

// Splits into the keyboard process and the relay process, each with its
// handlers, while `held` holds the signals back; the relay process runs to
// its end. Where `first`, both lines go into their session modes before.
// Returns the relay's process id, or the negative system error code of a
// failed split, the lines then back as found.
pid_t start_session(int port, bool first, ending_signals_held& held)
{
    const pid_t keyboard = getpid();
    if (first) {
        session_handle_signals();
        session_begin(port);
    } else {
        session_connect(port);
    }
    std::fflush(stdout);
    const pid_t relay = fork();
    if (relay < 0) {
        const int error = errno;
        session_restore();
        return -error;
    }
    if (relay > 0) {
        session_relay_started(relay);
        return relay;
    }
    session_become_relay(keyboard);
    held.let_go();
    std::exit(relay_to_screen(port, keyboard));
}

// While the device is away: keys read and dropped. True when the escape
// key came, or the end of input.
bool keys_end_the_wait()
{
    chunk keys;
    const ssize_t got = session_read_keys(STDIN_FILENO, keys);
    return got < 0 || std::find(keys.begin(), keys.begin() + got, escape_key) != keys.begin() + got;
}

// The keyboard process, until the session ends: keys to the port. With
// --reconnect, a device that hangs up is waited for, and the session goes
// on with it and a new relay process.
keys_end run_keyboard(const request& asked, int port)
{
    for (;;) {
        const keys_end end = input_command(STDIN_FILENO, session_key_port());
        if (end != keys_end::relay_ended || !asked.reconnect ||
            exit_status_of(session_reap_relay()) != hung_up_status) {
            return end;
        }
        session_let_port_go(port);
        port = reclaim_port(asked, keys_end_the_wait);
        if (port < 0) {
            return keys_end::escaped;
        }
        ending_signals_held held(stop_by_kill);
        if (const pid_t relay = start_session(port, false, held); relay < 0) {
            log_error("Cannot split into keyboard and relay process: %s", std::strerror(-relay));
            return keys_end::split_failed;
        }
        keep_running = 1;
    }
}

// The keyboard process's end, returning the exit status. After the escape
// key or the end of input: the relay process killed by the kill command,
// everything put back. After the relay process has ended on its own:
// everything put back, and why.
int end_keyboard(const request& asked, keys_end end)
{
    session_drop_keys();
    const pid_t relay = session_relay();
    if (end == keys_end::relay_ended || relay == 0) {
        session_restore();
        const int status = session_reap_relay();
        if (end == keys_end::split_failed) {
            return EXIT_FAILURE;
        }
        if (end != keys_end::relay_ended) {
            return EXIT_SUCCESS;
        }
        if (exit_status_of(status) == hung_up_status) {
            log_error("Device %s hung up: the session ends", asked.device);
            return hung_up_status;
        }
        const bool killed = WIFSIGNALED(status);
        log_error("The relay process %s %d: the session ends", killed ? "was killed by signal" : "ended with status",
                  killed ? WTERMSIG(status) : WEXITSTATUS(status));
        return relay_lost_status;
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

}  // namespace

int main(int argc, char* argv[])
{
    const request asked = read_arguments(argc, argv);
    if (asked.exit_status >= 0) {
        return asked.exit_status;
    }
    escape_key = asked.escape_key;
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
        report_refused_speed(asked);
        log_error("Open device failed !!");
        return EXIT_FAILURE;
    }
    log_debug("Open Uart and set baud rate OK!!");
    keep_running = 1;

    const pid_t relay = start_session(port, true, held);
    held.let_go();
    if (relay < 0) {
        log_error("Cannot split into keyboard and relay process: %s", std::strerror(-relay));
        return EXIT_FAILURE;
    }
    const keys_end end = run_keyboard(asked, port);
    log_debug("Exiting Varo's linkterm");
    return end_keyboard(asked, end);
}
