// The terminal's session: the one owner of what the program changes
// outside itself and must put back on every way out.
//
// It holds both lines' settings as found (the user's terminal, the port),
// whether each was read, the port and the relay process. From
// session_begin to the end the user's terminal is in key mode (for_keys:
// what is typed or pasted reaches the program as it comes, neither
// line-edited nor echoed, while Ctrl-C and Ctrl-\ still end the program
// and Enter still reads as a line feed) and the port in relaying mode
// (for_relaying: the device's bytes reach the screen exactly as sent, and
// none goes back to the device as an echo, which would hand a board's
// shell its own output as typed input). No settings call is made per
// byte: on a USB serial adapter each would cost a USB transfer.
//
// session_restore() is the one way back, for every way out, the signal
// handler's included (it makes only async-signal-safe calls): the user's
// terminal first (a person is waiting at it), then the relay process is
// ended and reaped, and only then the port gets its settings back, since
// while the relay reads, the port must not echo.
//
//   session_begin(port)            both lines into their session modes
//   session_keys_from_terminal()   standard input is a terminal (else a
//                                  pipe or a file, read byte by byte)
//   session_relay_started(pid)     the relay process to end on the way out
//   session_relay_reaped()         it has ended and been waited for
//   session_restore()              as above; may be called more than once
//   session_end_on_signals()       on SIGINT, SIGQUIT, SIGTERM, SIGHUP:
//                                  restore, then die of the signal
#pragma once

#include <sys/types.h>

void session_begin(int port);
[[nodiscard]] bool session_keys_from_terminal();
void session_relay_started(pid_t relay);
void session_relay_reaped();
void session_restore();
void session_end_on_signals();
