// The session's state, shared by the units that make up the session
// (session.cpp, session_signals.cpp, session_keys.cpp) and by nothing else:
// one object, written by the session's own functions and read by its
// signal handlers.
#pragma once

#include <csignal>

#include "line_settings.h"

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
    volatile sig_atomic_t relay_status = 0;  // its wait status, once it ended on its own
    volatile sig_atomic_t child_ended = 0;  // SIGCHLD came since it was last cleared
    volatile sig_atomic_t in_relay = 0;  // this is the relay process
    volatile sig_atomic_t ending = 0;  // session_restore has begun
};

extern session_state the_session;

// session.cpp:
//   keyboard_is_ours()     the user's terminal is this process's to set
//   give_keyboard_back()   the user's terminal as found
//   relay_ended()          the relay process has ended on its own since
//                          SIGCHLD came, and has been reaped
[[nodiscard]] bool keyboard_is_ours();
void give_keyboard_back();
[[nodiscard]] bool relay_ended();
// session_signals.cpp: a signal's handler (its mask: every signal)
void install(int signal_number, void (*handler)(int), int flags);
