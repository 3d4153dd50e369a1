// The record that the modem owes its port an answer: a command was sent
// and its exchange ended before reading the answer (its timeout, a signal,
// SIGKILL). The record describes the modem and its port, not a caller, so
// it lives with the port's lock files, in the lock directory (/var/lock,
// or /run/lock where there is no /var/lock), named for the port by its
// kernel name ("ttyUSB2.unanswered", also when the port is named through
// a link), where the exchanges of every account on that port find it.
// Only an exchange that holds the port reads or writes it, so it needs no
// lock of its own.
//
// It holds one thing: since when the answer is owed, as the monotonic
// clock's milliseconds in decimal. Nothing else in it is trusted: a record
// that cannot be read as a time is owed since now, one from the future is
// owed since now, one older than the reply timeout is stale and holds
// nothing up. So a record planted by anyone costs an exchange at most one
// reply timeout, and once: the exchange that waits it out settles it.
//
// The lock directory is sticky and writable by every account. The record
// is made mode 0666 (whatever the umask), so that whichever account's
// exchange comes next can settle it, and opened without following a link
// and without O_CREAT on a file that exists (another account's, which a
// kernel protecting sticky directories would refuse). It is used only
// while it is a plain file with no other name; anything else at its name
// is removed where the directory lets us, and otherwise no record is kept
// (nor can a lock file be; the port is used all the same). A settled record
// is removed, or emptied where another account's cannot be removed (an
// empty one owes nothing).
//
//   answer_record(port)       the port's record, as found
//   r.owed_ms(timeout_ms)     how long the answer may still take: 0 when
//                             none is owed or the record is stale
//   r.owe()                   a command goes out now: its answer is owed
//   r.settle()                the answer owed has been read, or given up
#pragma once

#include <array>
#include <climits>
#include <cstdint>

#include "unique_fd.h"

class answer_record {
public:
    explicit answer_record(const char* port) noexcept;

    [[nodiscard]] int owed_ms(int timeout_ms) const noexcept;
    void owe() noexcept;
    void settle() noexcept;

private:
    std::array<char, 16 + NAME_MAX> path_{};  // empty: no lock directory
    unique_fd file_;
    std::int64_t since_ms_ = -1;              // -1: nothing owed
};
