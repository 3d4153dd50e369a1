// The reply file: replaced in one step, so that a script reading it finds
// a whole reply (or nothing), never half of one.
//
// The bytes go to a new file in the same directory, which then takes the
// file's name by a rename. The rename replaces whatever stands at the name,
// a link planted there by another user included, and never writes through
// it. The file gets mode 0644 less the umask, as a plain create would.
//
// The next reply's file, "<reply file>.next", is the exchange's before it
// sends anything, while it holds the modem port (one exchange at a time):
// it is written with a record ("unanswered") and room for the longest
// reply, so that the reply, once read, is stored without taking any more
// space or any inode, whatever else fills the directory meanwhile. It
// takes the reply file's name then, and the record goes with it. An
// exchange that ends without reading its answer leaves it as it is: the
// next exchange finds the record (late_answer.h). It is opened without
// following a link and used only while it is a plain file of this
// account's with no other name; anything else at its name is removed
// first, where the directory lets us.
//
// The names are the build's (CELLCTL3_REPLY_FILE).
//
//   store_reply(bytes)         replaces the reply file with a file of `bytes`
//   open_next_reply()          the next reply's file, and whether it holds
//                              an earlier exchange's record
//   hold_room(next)            the record and the room, written
//   commit_reply(next, bytes)  the reply stored from it
//   drop_next_reply()          its name removed: nothing was sent
#pragma once

#include <cstddef>
#include <string_view>

#include "unique_fd.h"

// The longest reply the exchange stores.
constexpr std::size_t reply_room = 256;

// Returns 0 or the system error code (EISDIR for a directory at the name;
// EPERM for another account's file in a sticky directory); no temporary
// file is left behind either way, not even when an ending signal arrives
// meanwhile.
[[nodiscard]] int store_reply(std::string_view bytes);

struct next_reply {
    unique_fd file;
    bool unanswered = false;  // an earlier exchange did not read its answer
    int error = 0;            // no file: the system error code
};
[[nodiscard]] next_reply open_next_reply();

// Returns 0 or the system error code (ENOSPC: no room).
[[nodiscard]] int hold_room(int next);

// `bytes` (at most the room held) become the reply file, in one step; the
// record goes with the next reply's name. Returns 0 or the system error
// code.
[[nodiscard]] int commit_reply(int next, std::string_view bytes);

void drop_next_reply();
