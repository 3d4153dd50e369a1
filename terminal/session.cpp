#include "session.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ending_signals.h"
#include "line_settings.h"
#include "uucp_lock.h"

namespace {

// Written before the handlers are installed or with them held back, read
// by the handlers.
struct session_state {
    line_settings keyboard_as_found{};
    line_settings keyboard_in_session{};
    volatile sig_atomic_t keyboard_found = 0;  // standard input is a terminal
    line_settings port_as_found{};
    line_settings port_in_session{};
    line_settings port_handed_back{};
    volatile sig_atomic_t port = -1;  // -1: nothing to put back on a port
    volatile sig_atomic_t relay = 0;  // 0: no relay process to end
    volatile sig_atomic_t ending = 0;  // session_restore has begun
};

session_state state;

// The stops that job control sends, and that the program still honours.
constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// The user's terminal is this process's to set: its process group is in
// the foreground, or the terminal is not the controlling one, where job
// control does not reach.
bool keyboard_is_ours()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

void give_keyboard_back()
{
    if (state.keyboard_found != 0 && keyboard_is_ours()) {
        apply_line_settings(STDIN_FILENO, state.keyboard_as_found);
    }
}

// Both lines back in their session modes, unless the session is ending.
void resume_session()
{
    if (state.ending != 0) {
        return;
    }
    if (state.keyboard_found != 0 && keyboard_is_ours()) {
        apply_line_settings(STDIN_FILENO, state.keyboard_in_session);
    }
    if (state.port >= 0) {
        apply_line_settings(state.port, state.port_in_session);
    }
}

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

void install(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

extern "C" void end_on_signal(int signal_number)
{
    session_restore();
    // The disposition is back to default (SA_RESETHAND): die of the signal,
    // so the caller sees how the program ended.
    raise(signal_number);
}

extern "C" void stop_on_signal(int signal_number)
{
    const int saved_errno = errno;
    give_keyboard_back();
    // Stop as the signal would have stopped the program, so that the shell
    // sees how it stopped. In an orphaned process group the kernel drops
    // the stop, and the program goes on at once.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    install(signal_number, SIG_DFL, 0);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    install(signal_number, stop_on_signal, SA_RESTART);
    resume_session();
    errno = saved_errno;
}

// Also after SIGSTOP, which no handler sees: the shell that took the
// terminal back has set its own modes there.
extern "C" void resume_on_signal(int)
{
    const int saved_errno = errno;
    resume_session();
    errno = saved_errno;
}

}  // namespace

int session_take_port(int port)
{
    // Its settings would be the session's twice over, and lost at the end.
    if (is_users_terminal(port)) {
        return EBUSY;
    }
    // A port whose settings cannot be read is left alone, then and later.
    if (const auto found = read_line_settings(port)) {
        state.port_as_found = *found;
        state.port_in_session = for_relaying(*found);
        state.port_handed_back = for_handing_back(*found, *found);
        state.port = port;
        apply_line_settings(port, state.port_in_session);
    }
    return 0;
}

void session_begin(int port)
{
    // The opener has set the line's speed and RTS/CTS since: kept for the
    // way back.
    if (state.port == port) {
        if (const auto now = read_line_settings(port)) {
            state.port_in_session = *now;
            state.port_handed_back = for_handing_back(state.port_as_found, *now);
        }
    }
    if (const auto found = read_line_settings(STDIN_FILENO)) {
        state.keyboard_as_found = *found;
        state.keyboard_in_session = for_keys(*found);
        state.keyboard_found = 1;
        apply_line_settings(STDIN_FILENO, state.keyboard_in_session);
    }
}

bool session_keys_from_terminal()
{
    return state.keyboard_found != 0;
}

void session_relay_started(pid_t relay)
{
    state.relay = relay;
}

void session_relay_reaped()
{
    state.relay = 0;
}

void session_restore()
{
    state.ending = 1;
    give_keyboard_back();
    if (state.relay > 0) {
        kill(state.relay, SIGKILL);
        waitpid(state.relay, nullptr, 0);
        state.relay = 0;
    }
    if (state.port >= 0) {
        apply_line_settings(state.port, state.port_handed_back);
    }
    uucp_lock_remove();
}

void session_handle_signals()
{
    for (const int signal_number : ending_signals) {
        install(signal_number, end_on_signal, SA_RESETHAND);
    }
    for (const int signal_number : stop_signals) {
        install(signal_number, stop_on_signal, SA_RESTART);
    }
    install(SIGCONT, resume_on_signal, SA_RESTART);
}
