// A terminal's settings as the kernel keeps them, read and applied with one
// system call each, and the modes the programs put their lines in.
//
// The kernel's own record, not the C library's: tcsetattr reads the
// settings back before and after it applies them (three system calls for
// one change), and its record is a translation of the kernel's. Here what
// is read is what is applied, byte for byte, and applying is one ioctl,
// which a signal handler may make too.
//
//   read_line_settings(fd)      TCGETS: the settings as they are, or none
//                               (not a terminal)
//   apply_line_settings(fd, s)  TCSETS: applied at once (as TCSANOW); 0 or -1
//
// Modes, each a change of the settings as found, named by what it is for:
//   for_single_byte(s)   getche's read: canonical input and echo off; all
//                        else (VMIN, VTIME, speeds) as it was
//   for_keys(s)          the user's terminal for a session: every key
//                        reaches the program as typed, at once, unechoed:
//                        no canonical input, no echo (ECHO, ECHONL), CR
//                        kept as CR, no XON/XOFF, no signal characters
//                        (ISIG: Ctrl-C, Ctrl-\, Ctrl-Z), VMIN 1, VTIME 0.
//                        Output processing and all else as found
//   for_relaying(s)      the port for a session: bytes delivered exactly as
//                        they arrive (no echo, no line editing, no signal
//                        characters, no CR/LF translation, no stripping, no
//                        software flow control); each read waits for at
//                        least one byte. Speed, RTS/CTS and output
//                        processing as found
//   for_handing_back(found, in_session)
//                        the port after a session: its modes as found but
//                        echo off (ECHO, ECHONL), as the modem tool leaves
//                        its port (the device may still be sending, and
//                        must never get its bytes back, nor the next
//                        program's port echo them); the line (speed,
//                        RTS/CTS) as in the session
//
//   line_mode_held       a guard: one mode while it lives, the settings as
//                        found back when it goes
#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The kernel's record, kept as its bytes: the kernel's definition of
// `struct termios` clashes with the C library's, so only line_settings.cpp
// sees it.
struct line_settings {
    alignas(std::uint32_t) std::array<unsigned char, 36> bytes{};
};

[[nodiscard]] std::optional<line_settings> read_line_settings(int fd);
int apply_line_settings(int fd, const line_settings& settings);
[[nodiscard]] line_settings for_single_byte(const line_settings& settings);
[[nodiscard]] line_settings for_keys(const line_settings& settings);
[[nodiscard]] line_settings for_relaying(const line_settings& settings);
[[nodiscard]] line_settings for_handing_back(const line_settings& found, const line_settings& in_session);

// Applies `change(settings as found)` to the terminal `fd` for as long as
// the guard lives and puts the settings as found back when it goes. On a
// descriptor that is not a terminal (a pipe, a file) the read fails and
// nothing is applied, then or later.
class line_mode_held {
public:
    using change_fn = line_settings (*)(const line_settings&);
    line_mode_held(int fd, change_fn change) noexcept;
    ~line_mode_held();
    line_mode_held(const line_mode_held&) = delete;
    line_mode_held& operator=(const line_mode_held&) = delete;

private:
    int fd_;
    std::optional<line_settings> found_;
};
