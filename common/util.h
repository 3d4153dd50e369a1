// Serial port support, shared by the terminal and the modem tool.
//
// A serial line is opened read-write, then only its speed and hardware
// flow control are changed: everything else (character size, parity,
// input and output processing, echo, canonical input, control characters)
// stays as the device had it. The line is never made raw.
//
// A port is one program's at a time. Two programs on one port would each
// get part of what the device sends (one the reply the other waits for)
// and mix what they send on the wire. So the opener locks the port (flock)
// before it sets anything on it: a program that finds the port held
// changes nothing there, not even settings it would put back afterwards
// over the holder's. Whether a held port is refused at once (a person at
// the terminal) or waited for (a script's exchange) is the caller's
// policy. The port is opened once, without waiting for a carrier, and used
// blocking afterwards.
//
//   open_device(path, speed[, claim])  open and lock a port and set its
//                             speed; the descriptor, -1 (logged; errno
//                             tells why) or device_busy (nothing logged)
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
    // Applied as soon as the port is ours, before its speed is set;
    // nullptr: nothing.
    line_settings (*mode_once_ours)(const line_settings&) = nullptr;
};

// Another program held the port (errno: EWOULDBLOCK, or ETIMEDOUT after
// the claim's wait). Nothing was logged, sent or set.
constexpr int device_busy = -2;

// Opens `path` read-write, locks it as `claim` says and sets `speed`
// (bit/s) on it. Returns the new descriptor (blocking, closed on exec),
// owned by the caller; -1 after logging why, errno then holding the
// failure's code (EINVAL for an unsupported speed); or device_busy.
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
