// Line splitting and pattern matching for log lines; see log_lines.h.
#include "log_lines.h"

#include <algorithm>
#include <cstddef>
#include <sstream>

namespace harness {

namespace {

// '#' in the pattern matches one or more digits (a line number).
bool line_matches(std::string_view line, std::string_view pattern)
{
    std::size_t at = 0;
    for (const char wanted : pattern) {
        if (wanted != '#') {
            if (at >= line.size() || line[at] != wanted) {
                return false;
            }
            ++at;
            continue;
        }
        // The run of digits is taken greedily and must not be empty: "x:#" matches "x:7" and
        // "x:120", but not "x:".
        const std::size_t digits_start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digits_start) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch, so a pattern has to cover the whole line.
    return at == line.size();
}

}  // namespace

// Drops every carriage return, not just those before a newline. A trailing newline adds no empty
// line: "a\n" and "a" both give one line.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string lines_match(std::string_view text, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = lines_of(text);
    std::ostringstream report;
    // Going to the longer length reports lines absent from either side; the two checks below also
    // keep both indexes in range. With 3 lines and 2 patterns, index 2 is reported as unexpected.
    for (std::size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
        if (i >= lines.size()) {
            report << "missing line " << i << ": " << patterns[i] << "\n";
            continue;
        }
        if (i >= patterns.size()) {
            report << "unexpected line " << i << ": " << lines[i] << "\n";
            continue;
        }
        if (!line_matches(lines[i], patterns[i])) {
            report << "line " << i << ": \"" << lines[i] << "\" is not \"" << patterns[i] << "\"\n";
        }
    }
    // Stays empty when every pair matched, which is how a caller recognises success.
    return report.str();
}

}  // namespace harness
