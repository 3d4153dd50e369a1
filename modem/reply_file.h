// The reply file: replaced in one step, so that a script reading it finds
// the previous reply or the new one, never half of one.
//
// The bytes go to a new file in the same directory, which then takes the
// file's name by a rename. The rename replaces whatever stands at the name,
// a link planted there by another user included, and never writes through
// it. The file gets mode 0644 less the umask, as a plain create would.
//
// Whether the name can be replaced at all is found out before the modem is
// asked anything, so that a command whose result would be lost is not run:
// a new file must be possible in the directory, and the name must not be a
// directory, nor, in a sticky directory (/tmp), another user's.
#pragma once

#include <string_view>

// 0 when `path` can be replaced by store_reply, or the system error code
// that replacing it would meet (EISDIR, EPERM, EACCES, EROFS ...). Leaves
// nothing behind.
[[nodiscard]] int check_reply_file(const char* path);

// Replaces `path` with a file holding `bytes`. Returns 0 or the system
// error code; no temporary file is left behind either way, not even when an
// ending signal arrives meanwhile.
[[nodiscard]] int store_reply(const char* path, std::string_view bytes);
