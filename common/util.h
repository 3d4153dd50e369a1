// Serial port support, shared by the terminal and the modem tool.
//
// A serial line is opened read-write, then only its speed and hardware
// flow control are changed: everything else (character size, parity,
// input and output processing, echo, canonical input, control characters)
// stays as the device had it. The line is never made raw.
//
//   open_device(path, speed)  open a port and set its speed; the descriptor
//                             or -1 (errno tells why)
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

struct baud_row {
    std::int32_t speed;     // bit/s, as callers give it
    std::int32_t constant;  // termios speed constant; 0 means unsupported
};

extern const std::array<baud_row, 9> baud_table;

// Opens `path` read-write and sets `speed` (bit/s) on it. Returns the new
// descriptor, owned by the caller, or -1 after logging why; errno then
// holds the failure's code (EINVAL for an unsupported speed).
[[nodiscard]] int open_device(const char* path, int speed);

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
