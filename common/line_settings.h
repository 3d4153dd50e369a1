// A terminal's settings as the kernel keeps them, read and applied with one
// system call each.
//
// The C library's tcsetattr reads the settings back before and after it
// changes them (three system calls for one change), and its record is a
// translation of the kernel's. The single-byte read switches the settings
// twice per byte, so it uses the kernel's own record: what it reads is what
// it applies, byte for byte.
//
//   read_line_settings(fd, s)    TCGETS: the settings as they are; 0 or -1
//   apply_line_settings(fd, s)   TCSETS: applied at once (as TCSANOW); 0 or -1
//   without_canonical_echo(s)    a copy with canonical input and echo off,
//                                all else (VMIN, VTIME, speeds) as it was
#pragma once

#include <array>
#include <cstdint>

// The kernel's record, kept as its bytes: the kernel's definition of
// `struct termios` clashes with the C library's, so only line_settings.cpp
// sees it.
struct line_settings {
    alignas(std::uint32_t) std::array<unsigned char, 36> bytes{};
};

[[nodiscard]] int read_line_settings(int fd, line_settings& settings);
int apply_line_settings(int fd, const line_settings& settings);
[[nodiscard]] line_settings without_canonical_echo(const line_settings& settings);
