// The test's side of ptys and pipes: a pty pair playing a serial device,
// and reads and writes that never block for ever. Every wait is a poll
// with a deadline, so a program that stays silent fails the test instead
// of hanging it; a pty whose other side is gone (EIO) reads as an end.
//
//   open_serial_pty()     a pty pair playing a serial device; the test holds
//                         the master (non-blocking), the program opens the
//                         slave by its path
//   settings_of(master)   the line settings the slave side has
//   read_until / drain    reads with a deadline
//   write_all             every byte, waiting for room as long as it takes
//   pump                  writes and reads at once, for floods
//   eventually(cond)      polls a condition until it holds or time is up
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <termios.h>

#include "unique_fd.h"
#include "wait_time.h"

namespace harness {

struct serial_pty {
    unique_fd master;
    std::string path;  // the slave, as the program opens it
};
serial_pty open_serial_pty();

// Settings of a pty as its slave side has them, read through the master.
termios settings_of(int master);

// Reads `fd` until `wanted` has been seen or the deadline passes; returns
// all that was read. `seen` accumulates across calls.
bool read_until(int fd, std::string_view wanted, std::string& seen, duration timeout = 5s);
// Reads `fd` until end of input (or EIO, a pty whose other side is gone)
// or the deadline.
std::string drain(int fd, duration timeout = 5s);
// Writes all of `bytes`; a write that fails is not reported: what the
// program receives, or does not, is what the test checks.
void write_all(int fd, std::string_view bytes);
// Writes `bytes` to `to` while reading `from`, until `wanted` bytes have
// been read, `from` ends or the deadline passes; returns what was read.
// For floods larger than what the other side buffers.
std::string pump(int to, std::string_view bytes, int from, std::size_t wanted, duration timeout = 20s);

bool eventually(const std::function<bool()>& condition, duration timeout = 5s);

}  // namespace harness
