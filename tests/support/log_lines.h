// Log lines as a test checks them: split into lines (a terminal's carriage
// returns dropped) and matched in order against patterns in which '#'
// stands for a line number, the one part of a log line that moves when
// the code does. A mismatch comes back as text that names each line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The log lines in `text` (carriage returns of a terminal dropped), matched
// in order against `patterns`: '#' stands for a line number, every other
// character stands for itself. Returns an empty string, or what differs.
std::string lines_match(std::string_view text, const std::vector<std::string>& patterns);
std::vector<std::string> lines_of(std::string_view text);

}  // namespace harness
