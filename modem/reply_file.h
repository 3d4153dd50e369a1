// Where the reply goes: the reply file, replaced in one step, so that a
// script reading it finds a whole reply (or nothing), never half of one; or
// standard output, which touches no file at all.
//
// The bytes go to a new file in the reply file's directory, made without a
// name (O_TMPFILE), so that a SIGKILL leaves nothing behind, and linked at
// the end under a name of its own ("<reply file>.<process id><letter>",
// the first free one; where there is no O_TMPFILE or no /proc, made under
// a name no one can take in advance, "<reply file>.XXXXXX", as mkstemp
// makes it), which then takes the reply file's name by a rename. The rename replaces whatever stands at the name, a link planted
// there by another user included, and never writes through it; what stands
// at any fixed name beside it does not matter. The file gets mode 0644
// less the umask, as a plain create would.
//
// The next reply's file is made before the command is sent, with room for
// the longest reply line written into it, so that the reply, once read, is
// stored without taking any more space or any inode, whatever else fills
// the directory meanwhile (a whole answer may take more). Unless it became
// the reply file, it is gone on every way out (a named one but after
// SIGKILL).
//
//   store_reply(path, bytes)   replaces the reply file at `path` with a
//                              file of `bytes`; where that fails, a file of
//                              the account's own there is emptied
//   reply_out                  the next reply: open(path, fd) (path
//                              nullptr: the descriptor `fd`, standard
//                              output), put(bytes) as they come, commit()
//                              makes them the reply file
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <sys/types.h>
#include <string_view>

#include "unique_fd.h"

// The room held for the reply line.
constexpr std::size_t reply_room = 256;

// Returns 0 or the system error code (EISDIR for a directory at the name;
// EPERM for another account's file in a sticky directory); no temporary
// file is left behind either way, not even when an ending signal arrives
// meanwhile.
[[nodiscard]] int store_reply(const char* path, std::string_view bytes);

class reply_out {
public:
    reply_out() noexcept = default;
    ~reply_out();
    reply_out(const reply_out&) = delete;
    reply_out& operator=(const reply_out&) = delete;

    // The next reply's file beside `path` with `room` bytes (at most
    // reply_room) held, or (nullptr) the descriptor `fd`. Returns 0 or the
    // system error code (ENOSPC: no room).
    [[nodiscard]] int open(const char* path, int fd, std::size_t room = reply_room);
    // `bytes` after those put before. Returns 0 or the system error code.
    [[nodiscard]] int put(std::string_view bytes);
    // What was put becomes the reply file, in one step. Returns 0 or the
    // system error code.
    [[nodiscard]] int commit();

private:
    const char* path_ = nullptr;
    int fd_ = -1;  // with no path: borrowed
    unique_fd file_;
    off_t written_ = 0;
    bool named_ = false;                 // the file has `name_`
    std::array<char, PATH_MAX> name_{};  // the next reply's file
};
