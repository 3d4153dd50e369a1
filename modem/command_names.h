// Which names a modem command line asks with, read as V.250 has command
// lines. The reply rule (reply_framing.h) keeps a line that starts with a
// name and ':' only when the command line asks with that name, so this is
// where a line the modem sends is told from the answer it is waiting for.
//
// The commands start after the prefix "AT" (any case; what comes before it
// the modem ignores). Basic commands run together ("E0", "S7=5", "&F") and
// name nothing; every extended command names its answer ("ATE0+CPMS?",
// "AT+CMEE=1;+CREG?", "ATZ E0 +CSQ"): a name is one of + ^ $ % * # ! _ and
// the letters or digits after it, followed by '=', '?', ';', a blank or the
// line's end, and is compared without regard to case. A quoted string holds
// no command, and a dial command ("ATD+4912345;") takes the rest of the
// line. A text without the prefix asks with no name.
#pragma once

#include <cstddef>
#include <string_view>

namespace reply_framing {

namespace detail {

constexpr char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_name_start(char c)
{
    return std::string_view("+^$%*#!_").find(c) != std::string_view::npos;
}

constexpr bool is_name_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// `text` from `from` on; `from` is within it. (No substr: its check for a
// start past the end would bring the exceptions' machinery into the tool.)
constexpr std::string_view from_on(std::string_view text, std::size_t from)
{
    text.remove_prefix(from);
    return text;
}

}  // namespace detail

// How a command line asks with a name.
enum class asking {
    not_at_all,
    test,       // "AT+CREG=?": the answer lists what the command takes
    otherwise,  // execute, read or set
};

namespace detail {

// Where the commands of a command line start: after its prefix "AT" (any
// case); npos when it has none.
constexpr std::size_t commands_start(std::string_view command)
{
    for (std::size_t i = 0; i + 1 < command.size(); ++i) {
        if (upper(command[i]) == 'A' && upper(command[i + 1]) == 'T') {
            return i + 2;
        }
    }
    return std::string_view::npos;
}

// Past the quoted string that starts at `at`.
constexpr std::size_t past_string(std::string_view command, std::size_t at)
{
    const std::size_t close = command.find('"', at + 1);
    return close == std::string_view::npos ? command.size() : close + 1;
}

// Past the extended command whose parameters start at `at`: at its ';' or
// the line's end.
constexpr std::size_t past_extended(std::string_view command, std::size_t at)
{
    while (at < command.size() && command[at] != ';') {
        at = command[at] == '"' ? past_string(command, at) : at + 1;
    }
    return at;
}

// How the extended command whose name ends at `end` is asked: by the
// characters after its name (a blank, '=', '?', ';' or the line's end); a
// name followed by anything else is no command's.
constexpr asking form_after_name(std::string_view command, std::size_t end)
{
    const std::string_view after = from_on(command, end);
    if (after.starts_with("=?")) {
        return asking::test;
    }
    if (after.empty() || std::string_view(" =?;").find(after.front()) != std::string_view::npos) {
        return asking::otherwise;
    }
    return asking::not_at_all;
}

}  // namespace detail

// How `command` asks with `name` ("+CREG"): the first of its extended
// commands of that name decides. Basic commands ("E0", "S7=5", "&F") are
// passed over; a dial command ("D+4912345;") takes the rest of the line.
constexpr asking how_asked(std::string_view name, std::string_view command)
{
    using namespace detail;
    std::size_t at = commands_start(command);
    if (at == std::string_view::npos) {
        return asking::not_at_all;
    }
    while (at < command.size()) {
        const char c = command[at];
        if (upper(c) == 'D') {
            return asking::not_at_all;
        }
        if (c == '"') {
            at = past_string(command, at);
            continue;
        }
        if (!is_name_start(c)) {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        while (end < command.size() && is_name_character(command[end])) {
            ++end;
        }
        const asking form = form_after_name(command, end);
        if (form != asking::not_at_all && same_ignoring_case(std::string_view(command.data() + at, end - at), name)) {
            return form;
        }
        at = past_extended(command, end);
    }
    return asking::not_at_all;
}

}  // namespace reply_framing
