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
    // Where the keyboard process writes keys: an open file of the port's
    // own, non-blocking, or the port itself (session_begin).
    volatile sig_atomic_t key_port = -1;
    volatile sig_atomic_t relay = 0;  // 0: no relay process to end
    volatile sig_atomic_t relay_status = 0;  // its wait status, once reaped
    // The keyboard process's end of a pipe whose other end only the relay
    // process holds: it hangs up when the relay ends, however it ends.
    volatile sig_atomic_t relay_watch = -1;
    volatile sig_atomic_t relay_watch_end = -1;  // the relay's end
    volatile sig_atomic_t in_relay = 0;  // this is the relay process
    volatile sig_atomic_t keyboard = 0;  // in the relay: the keyboard process
    volatile sig_atomic_t keep_unsent = 0;  // the end of input: every key goes out
    volatile sig_atomic_t ending = 0;  // session_restore has begun
};

extern session_state the_session;

// session.cpp:
//   keyboard_is_ours()     the user's terminal is this process's to set
//   give_keyboard_back()   the user's terminal as found
[[nodiscard]] bool keyboard_is_ours();
void give_keyboard_back();
// session_keys.cpp:
//   drop_typed_keys()      what the user's terminal holds or still
//                          receives for the program, dropped at the end
void drop_typed_keys();
// session_signals.cpp:
//   install(signal, handler, flags)  a handler, every signal held while it
//                                    runs
//   session_handle_stops()           the keyboard process's stop handlers
void install(int signal_number, void (*handler)(int), int flags);
void session_handle_stops();
