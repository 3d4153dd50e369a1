// The terminal's session: the one owner of what the program changes
// outside itself and must put back on every way out.
//
// It holds both lines' settings as found and as the session wants them,
// the port and the relay process. The port is in relaying mode from the
// moment it is the program's (session_take_port, the opener's claim),
// before its speed is set and before the user's terminal is touched: a
// device that is sending then (a board printing its boot log) must not get
// its bytes back as typed input. For the whole session the port stays in
// relaying mode (for_relaying: the device's bytes reach the screen exactly
// as sent, none goes back as an echo) and the user's terminal in key mode
// (for_keys: every key but Ctrl-C and Ctrl-\ reaches the program as typed,
// unechoed; Ctrl-Z, Ctrl-S and Ctrl-Q too). No settings call is made per
// byte: on a USB serial adapter each would cost a USB transfer.
//
// session_restore() is the one way back, for every way out, the signal
// handler's included (it makes only async-signal-safe calls): the user's
// terminal first (a person is waiting at it), then the relay process is
// ended and reaped, and only then the port gets its settings as found
// back, but with echo off (for_handing_back): while the relay reads, and
// after the program, the device may still be sending. Last, the port's lock
// files go (uucp_lock.h), from whichever process ends the session.
//
// A job-control stop (SIGTSTP sent by kill, SIGTTIN or SIGTTOU for a
// session in the background) gives the user's terminal back as found
// before the program stops, and puts both lines back into their session
// modes when it goes on, so that the shell works while the session is
// stopped and the session works after `fg`. The port stays in relaying
// mode meanwhile. Only a process in the terminal's foreground sets it: a
// session in the background never changes the settings of the shell's
// terminal.
//
//   session_take_port(port)        the opener's claim: refuses the user's
//                                  own terminal (EBUSY), else keeps the
//                                  port's settings as found and puts it in
//                                  relaying mode; 0 or the error code
//   session_begin(port)            the user's terminal into key mode, the
//                                  port's speed kept for the way back
//   session_keys_from_terminal()   standard input is a terminal (else a
//                                  pipe or a file, read byte by byte)
//   session_relay_started(pid)     the relay process to end on the way out
//   session_relay_reaped()         it has ended and been waited for (the
//                                  caller holds the ending signals)
//   session_restore()              as above; may be called more than once
//   session_handle_signals()       on SIGINT, SIGQUIT, SIGTERM, SIGHUP:
//                                  restore, then die of the signal; on a
//                                  stop and on SIGCONT, as above
#pragma once

#include <sys/types.h>

[[nodiscard]] int session_take_port(int port);
void session_begin(int port);
[[nodiscard]] bool session_keys_from_terminal();
void session_relay_started(pid_t relay);
void session_relay_reaped();
void session_restore();
void session_handle_signals();
