// Serial port support, shared by the terminal and the modem tool.
//
// A serial line is opened read-write. The opener itself changes only its
// speed and hardware flow control; everything else (character size,
// parity, input and output processing, echo, canonical input, control
// characters) stays as the device had it, unless the caller's claim
// changes it (below).
//
// A port is one program's at a time. Two programs on one port would each
// get part of what the device sends (one the reply the other waits for)
// and mix what they send on the wire. So the opener locks the port (flock,
// then its UUCP lock files, which programs without flock keep:
// uucp_lock.h) before it sets anything on it: a program that finds the
// port held changes nothing there, not even settings it would put back
// afterwards over the holder's. A port that another process has open
// (by any name, with or without a lock: /proc/PID/fd) is held too. The
// lock files are the caller's to remove when it lets the port go
// (uucp_lock_remove), on every way out. Whether a held port is refused at
// once (a person at the terminal) or waited for (a script's exchange) is
// the caller's policy, and so is what is set on the port the moment it is
// the program's, before its speed (the claim's take: the terminal puts it
// in relaying mode, the modem exchange switches echo off), so that no byte
// the device sends meanwhile is echoed back to it. The port is opened
// non-blocking (without waiting for a carrier) once no lock file holds it
// and no other process has it open, closed again at once while another
// program holds its flock (a program waiting for a port never has it open
// but for a moment), and made blocking once it is the program's.
//
//   open_device(path, speed[, claim])  open and lock a port, take it as
//                             the claim says and set its speed; the
//                             descriptor, -1 (logged; errno tells why),
//                             device_busy or device_refused (nothing logged)
//   port_holder_text()        who held a port found busy, for a message
//   keep_others_out(fd)       no later open of the port but root's until
//   let_others_in(fd)         the program lets it go (TIOCEXCL, TIOCNXCL)
//   set_baud(fd, speed)       output speed from baud_table, input speed
//                             following it, RTS/CTS on; 0 or negative
//   baud_table                the supported speeds, searched in order
//   getche(fd)                one byte with canonical input and echo off
//                             for that read only; 0..255, or -1
//   read_decimal(text)        a decimal number as atoi reads it, clamped to
//                             the range of int instead of overflowing
#pragma once

#include <array>
#include <cstdint>

#include "line_settings.h"

struct baud_row {
    std::int32_t speed;     // bit/s, as callers give it
    std::int32_t constant;  // termios speed constant; 0 means unsupported
};

extern const std::array<baud_row, 9> baud_table;

// How a program takes a port another program may hold.
struct port_claim {
    int wait_ms = 0;  // 0: refuse a held port at once; else wait this long
    // Called as soon as the port is ours (locked), before anything is set
    // on it, the speed included: puts the port in the caller's mode, or
    // refuses it. Returns 0, or an error code that refuses the port
    // (open_device then returns device_refused). Not called for a speed
    // baud_table does not support, which leaves the device as found.
    // nullptr: the port is taken as it is.
    int (*take)(int fd) = nullptr;
};

// Another program held the port (errno: EWOULDBLOCK, or ETIMEDOUT after
// the claim's wait), by its flock or a lock file (uucp_lock_holder names
// the process where a lock file does). Nothing was logged, sent or set.
constexpr int device_busy = -2;
// The claim's take refused the port (errno: its error code). Nothing was
// logged; what was set on the port is the take's to say.
constexpr int device_refused = -3;

// Who held the port the last open_device found busy, as the end of the
// sentence "... is in use by another program": " (process N): lock file
// PATH", ": lock file PATH is unreadable, taken over once it is a minute
// old", " (process N)" for a process that has it open, or nothing (a
// holder this process may not see).
using holder_text = std::array<char, 320>;
[[nodiscard]] holder_text port_holder_text();

// Makes the open port `fd` exclusive (TIOCEXCL): a later open of it fails
// with EBUSY, by any name, unless made with CAP_SYS_ADMIN (root's). Taken
// once the program's own opens of the port are made (the terminal's keys
// open it again through /proc/self/fd); given up when the program lets the
// port go (a pty keeps it past the close while its other side is open).
// Async-signal-safe. A port that is no terminal is left as it is.
void keep_others_out(int fd);
void let_others_in(int fd);

// Opens `path` read-write, locks it as `claim` says and sets `speed`
// (bit/s) on it. Returns the new descriptor (blocking, closed on exec),
// owned by the caller with the port's lock files; -1 after logging why,
// errno then holding the failure's code (EINVAL for an unsupported speed);
// device_busy; or device_refused (neither leaves a lock file).
[[nodiscard]] int open_device(const char* path, int speed, port_claim claim = {});

// Sets `speed` (bit/s) as output speed of the terminal `fd`, the input
// speed following it, and switches on RTS/CTS flow control. Returns 0, -1
// for an unsupported speed, or the negative result of the failing call.
[[nodiscard]] int set_baud(int fd, int speed);

// Reads one byte from `fd` with canonical input and echo switched off for
// this read alone; the settings as found are back before it returns.
// Returns the byte (0..255), or -1 at end of input or on a failed read.
[[nodiscard]] int getche(int fd);

// Reads leading blanks, an optional sign and decimal digits as atoi does
// (text without a leading number reads as 0). A value beyond the range of
// int reads as INT_MAX or INT_MIN.
[[nodiscard]] int read_decimal(const char* text);
