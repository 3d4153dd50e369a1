#include "session.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "ending_signals.h"
#include "line_settings.h"

namespace {

// Written before the handlers are installed or with them held back, read
// by session_restore, also inside a handler.
struct session_state {
    line_settings keyboard_as_found{};
    volatile sig_atomic_t keyboard_found = 0;  // standard input is a terminal
    line_settings port_as_found{};
    volatile sig_atomic_t port = -1;  // -1: nothing to put back on a port
    volatile sig_atomic_t relay = 0;  // 0: no relay process to end
};

session_state state;

extern "C" void end_on_signal(int signal_number)
{
    session_restore();
    // The disposition is back to default (SA_RESETHAND): die of the signal,
    // so the caller sees how the program ended.
    raise(signal_number);
}

}  // namespace

void session_begin(int port)
{
    if (const auto found = read_line_settings(STDIN_FILENO)) {
        state.keyboard_as_found = *found;
        state.keyboard_found = 1;
        apply_line_settings(STDIN_FILENO, for_keys(state.keyboard_as_found));
    }
    // A port whose settings cannot be read is left alone, then and later.
    if (const auto found = read_line_settings(port)) {
        state.port_as_found = *found;
        state.port = port;
        apply_line_settings(port, for_relaying(state.port_as_found));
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
    if (state.keyboard_found != 0) {
        apply_line_settings(STDIN_FILENO, state.keyboard_as_found);
    }
    if (state.relay > 0) {
        kill(state.relay, SIGKILL);
        waitpid(state.relay, nullptr, 0);
        state.relay = 0;
    }
    if (state.port >= 0) {
        apply_line_settings(state.port, state.port_as_found);
    }
}

void session_end_on_signals()
{
    struct sigaction action{};
    action.sa_handler = end_on_signal;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);
    for (const int signal_number : ending_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}
