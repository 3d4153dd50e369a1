// The reply file: replaced in one step, so that a script reading it finds
// the previous reply or the new one, never half of one.
//
// The bytes go to a new file in the same directory, which then takes the
// file's name by a rename. The rename replaces whatever stands at the name,
// a link planted there by another user included, and never writes through
// it. The file gets mode 0644 less the umask, as a plain create would.
#pragma once

#include <string_view>

// Replaces `path` with a file holding `bytes`. Returns 0 or the system
// error code; no temporary file is left behind either way, not even when an
// ending signal arrives meanwhile.
[[nodiscard]] int store_reply(const char* path, std::string_view bytes);
