// The session's lines and processes: taking the port, beginning the
// session, the relay process's bookkeeping and the one restore
// (session.h).
#include "session.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ignore_result.h"
#include "session_state.h"
#include "util.h"
#include "uucp_lock.h"

session_state the_session;

namespace {

// The kernel's number of the terminal behind `fd`: the same whether it was
// opened by its own name, as /dev/tty or as /dev/console.
std::optional<unsigned> terminal_device(int fd)
{
    unsigned device = 0;
    if (ioctl(fd, TIOCGDEV, &device) != 0) {
        return std::nullopt;
    }
    return device;
}

// `port` is the terminal the program is run from (its keys, its screen).
bool is_users_terminal(int port)
{
    const auto device = terminal_device(port);
    if (!device) {
        return false;
    }
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (terminal_device(fd) == device) {
            return true;
        }
    }
    return false;
}

// Stopped while the program is in the background of the terminal it reads
// keys from. Asking for the foreground does it: job control stops a
// background process that asks (SIGTTOU, which session_reset_signals left
// at its default), and the request, made again once `fg` has given the
// terminal to the program, changes nothing. An orphaned process group,
// which job control does not stop, is refused, and the terminal is then
// not the program's to set.
void wait_for_foreground()
{
    while (!keyboard_is_ours()) {
        pid_t group = getpgrp();
        if (ioctl(STDIN_FILENO, TIOCSPGRP, &group) != 0 && errno != EINTR) {
            return;
        }
    }
}

// Closing the port would wait for what it has not sent, and a device that
// takes nothing (CTS low) would hold the program. (A pty, which holds
// nothing, is never flushed: its other side may not have read yet.)
void drop_unsent(int port)
{
    int unsent = 0;
    if (ioctl(port, TIOCOUTQ, &unsent) == 0 && unsent > 0) {
        tcflush(port, TCOFLUSH);
    }
}

// The keys' writes must never wait; the relay's reads should, in read
// itself (one call a wake-up). Non-blocking is a flag of the open file,
// which both processes share after the split: the keys get an open file of
// the port's own, through /proc (the same port, no setting changed; the
// flock stays with the first). Without /proc the shared one becomes
// non-blocking, and the relay waits in poll.
int open_for_keys(int port)
{
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", port);
    const int own = open(path.data(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
        return own;
    }
    if (const int flags = fcntl(port, F_GETFL); flags >= 0) {
        fcntl(port, F_SETFL, flags | O_NONBLOCK);
    }
    return port;
}

}  // namespace

// Its process group is in the terminal's foreground, or the terminal is
// not the controlling one, where job control does not reach.
bool keyboard_is_ours()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// The relay gives it back also from the background: the keyboard process
// is gone, and the shell may have the terminal already.
void give_keyboard_back()
{
    if (the_session.in_relay != 0) {
        // From the background, setting the terminal would stop the relay
        // (SIGTTOU), or fail in an orphaned process group.
        install(SIGTTOU, SIG_IGN, 0);
    }
    if (the_session.keyboard_found != 0 && (keyboard_is_ours() || the_session.in_relay != 0)) {
        apply_line_settings(STDIN_FILENO, the_session.keyboard_as_found);
    }
}

int session_take_port(int port)
{
    // Its settings would be the session's twice over, and lost at the end.
    if (is_users_terminal(port)) {
        return EBUSY;
    }
    // A port whose settings cannot be read is left alone, then and later.
    if (const auto found = read_line_settings(port)) {
        the_session.port_as_found = *found;
        the_session.port_in_session = for_relaying(*found);
        the_session.port_handed_back = for_handing_back(*found, *found);
        the_session.port = port;
        apply_line_settings(port, the_session.port_in_session);
    }
    return 0;
}

void session_connect(int port)
{
    // The opener has set the line's speed and RTS/CTS since: kept for the
    // way back.
    if (the_session.port == port) {
        if (const auto now = read_line_settings(port)) {
            the_session.port_in_session = *now;
            the_session.port_handed_back = for_handing_back(the_session.port_as_found, *now);
        }
    }
    the_session.key_port = open_for_keys(port);
    // Only now: the keys' open of the port is the program's last.
    keep_others_out(port);
    int watch[2];
    if (pipe2(watch, O_CLOEXEC) == 0) {
        the_session.relay_watch = watch[0];
        the_session.relay_watch_end = watch[1];
    }
}

void session_begin(int port)
{
    session_connect(port);
    wait_for_foreground();
    if (!keyboard_is_ours()) {
        return;
    }
    if (const auto found = read_line_settings(STDIN_FILENO)) {
        the_session.keyboard_as_found = *found;
        the_session.keyboard_in_session = for_keys(*found);
        the_session.keyboard_found = 1;
        apply_line_settings(STDIN_FILENO, the_session.keyboard_in_session);
    }
}

int session_key_port()
{
    return the_session.key_port;
}

void session_relay_started(pid_t relay)
{
    the_session.relay = relay;
    close(the_session.relay_watch_end);
    session_handle_stops();
}

void session_relay_reaped()
{
    the_session.relay = 0;
}

pid_t session_relay()
{
    return the_session.relay;
}

int session_reap_relay()
{
    if (the_session.relay > 0) {
        // One that has ended by itself is only reaped: how it ended is kept.
        kill(the_session.relay, SIGKILL);
        int status = 0;
        waitpid(the_session.relay, &status, 0);
        the_session.relay_status = status;
        the_session.relay = 0;
    }
    return the_session.relay_status;
}

void session_let_port_go(int port)
{
    // First: a signal's restore meanwhile leaves the port alone.
    the_session.port = -1;
    if (the_session.key_port != port) {
        close(the_session.key_port);
    }
    the_session.key_port = -1;
    drop_unsent(port);
    let_others_in(port);
    close(port);
    close(the_session.relay_watch);
    the_session.relay_watch = -1;
    session_drop_keys();
    uucp_lock_remove();
}

void session_restore()
{
    // Once: a second restore (a signal's, after the first) finds them gone.
    if (the_session.ending == 0) {
        the_session.ending = 1;
        drop_typed_keys();
    }
    give_keyboard_back();
    ignore_result(session_reap_relay());
    if (the_session.port >= 0) {
        if (the_session.keep_unsent == 0) {
            drop_unsent(the_session.port);
        }
        apply_line_settings(the_session.port, the_session.port_handed_back);
        let_others_in(the_session.port);
    }
    uucp_lock_remove();
}
