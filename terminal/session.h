// The terminal's session: the one owner of what the program changes
// outside itself and must put back on every way out, of its two processes,
// and of the keys on their way to the port.
//
// It holds both lines' settings as found and as the session wants them,
// the port, the relay process and the queue of keys the port has not taken
// yet. The port is in relaying mode from the moment it is the program's
// (session_take_port, the opener's claim), before its speed is set and
// before the user's terminal is touched: a device that is sending then (a
// board printing its boot log) must not get its bytes back as typed input.
// For the whole session the port stays in relaying mode (for_relaying: the
// device's bytes reach the screen exactly as sent, none goes back as an
// echo) and the user's terminal in key mode (for_keys: every key reaches
// the program as typed, unechoed; Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S and
// Ctrl-Q too). No settings call is made per byte: on a USB serial adapter
// each would cost a USB transfer.
//
// The user's terminal as found is read when the program has it in the
// foreground: a program started in the background waits, stopped, until
// `fg` (the shell's own line-editing mode is what the terminal holds
// before). A stop gives it back; when the session goes on, what the
// terminal holds then is the one to give back.
//
// The keys never wait for the port: the keyboard process writes them to an
// open file of the port's own, non-blocking, while the relay's reads block
// as before (one call a wake-up); keys the port does not take wait in a
// bounded queue, and the keyboard goes on reading keys while there is
// room, so that the escape key is seen whatever the device does. With the
// queue full it reads no more (a long paste to a slow device arrives
// whole). The escape key drops the queue, and the end (but at the end of
// input) what the port itself still holds, so that neither the ending nor
// closing the port waits for a device that takes nothing.
//
// session_restore() is the one way back, for every way out, the signal
// handlers' included (it makes only async-signal-safe calls): the user's
// terminal first (a person is waiting at it; what it holds for the program
// dropped before, below), then the relay process is
// ended and reaped, and only then the port: what it has not sent is
// dropped, and it gets its settings as found back, but with echo off
// (for_handing_back): while the relay reads, and after the program, the
// device may still be sending; other programs may open it again
// (let_others_in). Last, the port's lock files go (uucp_lock.h), from
// whichever process ends the session.
//
// The world around the session, and what the session does:
//   SIGINT, SIGQUIT, SIGTERM,   to either process: everything put back,
//   SIGHUP                      then the process dies of the signal (the
//                               keyboard process ends the relay first)
//   SIGTSTP, SIGTTIN, SIGTTOU   to the keyboard process: the user's terminal
//                               back as found, the relay stopped, then the
//                               keyboard process; SIGCONT puts both lines
//                               back in their modes and the relay goes on.
//                               To the relay: passed on to the keyboard
//                               process, the same stop of the whole session
//   SIGSTOP                     (no handler sees it) stops that process
//                               alone; SIGCONT: both lines back in their
//                               modes
//   the keyboard process dies   (SIGKILL too) the kernel tells the relay
//                               (SIGHUP), which puts everything back, ends
//                               and lets go of the port
//   the relay dies              the keyboard process learns it (a pipe only
//                               the relay holds hangs up), puts everything
//                               back and ends with an error
//   the device hangs up         the relay ends; the keyboard process ends
//                               the session, or lets the port go and claims
//                               it again when it is back (--reconnect)
//   started in the background   waits, stopped, for the foreground
//   dispositions and mask as    the signals the session relies on set as a
//   the parent left them        fresh program has them
// On every way out, what the user's terminal holds or still receives for
// the program (the rest of a paste) is dropped before the terminal is given
// back: the shell would run it.
//
//   session_reset_signals()        at start: those signals at their
//                                  defaults, none blocked, SIGPIPE ignored
//   session_take_port(port)        the opener's claim: refuses the user's
//                                  own terminal (EBUSY), else keeps the
//                                  port's settings as found and puts it in
//                                  relaying mode; 0 or the error code
//   session_handle_signals()       the ending signals' handlers (above),
//                                  for both processes
//   session_begin(port)            session_connect, then waits for the
//                                  foreground, then the user's terminal
//                                  into key mode
//   session_connect(port)          the keys' own non-blocking open file of
//                                  the port (session_key_port), then the
//                                  port kept from later opens
//                                  (keep_others_out), its speed kept for
//                                  the way back, the pipe that watches the
//                                  relay
//   session_key_port()             where the keys go: the port, opened anew
//   session_become_relay(keyboard) in the relay process: its name, its own
//                                  signals, and its end when the keyboard
//                                  process goes
//   session_relay_started(pid)     the relay process to end on the way
//                                  out; the keyboard's stop handlers
//   session_relay_reaped()         it has ended and been waited for (the
//                                  caller holds the ending signals)
//   session_relay()                the relay process, 0 for none
//   session_reap_relay()           ends and reaps the relay process (one
//                                  that has ended is only reaped); its wait
//                                  status, kept: the last one's, once none
//                                  is left
//   session_let_port_go(port)      a device that has gone: its port closed,
//                                  its lock files removed, the queued keys
//                                  dropped (the relay reaped before)
//   session_read(fd, buffer)       what `fd` holds, at least one byte; the
//                                  count, or -1 at its end (a hang-up)
//   session_read_keys(in, keys)    keys from the user's terminal as they
//                                  come, from a pipe or a file byte by byte
//                                  (nothing past the escape key is read)
//   session_wait_for_keys(in, port) sends queued keys as the port takes
//                                  them until keys can be read from `in`:
//                                  the room to read them into; empty once
//                                  the relay has ended on its own (with
//                                  `in` -1: until the queue is empty)
//   session_send_keys(port, count) queues the first `count` keys read into
//                                  the room, sends what the port takes
//   session_drop_keys()            drops the queue (keys after the escape
//                                  key are dropped by the restore)
//   session_restore()              as above; may be called more than once
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

void session_reset_signals();
[[nodiscard]] int session_take_port(int port);
void session_handle_signals();
void session_begin(int port);
void session_connect(int port);
[[nodiscard]] int session_key_port();
void session_become_relay(pid_t keyboard);
void session_relay_started(pid_t relay);
void session_relay_reaped();
[[nodiscard]] pid_t session_relay();
[[nodiscard]] int session_reap_relay();
void session_let_port_go(int port);
[[nodiscard]] ssize_t session_read(int fd, std::span<unsigned char> buffer);
[[nodiscard]] ssize_t session_read_keys(int input, std::span<unsigned char> keys);
[[nodiscard]] std::span<unsigned char> session_wait_for_keys(int input, int port);
void session_send_keys(int port, std::size_t count);
void session_drop_keys();
void session_restore();
