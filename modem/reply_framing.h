// How the modem tool finds the reply to its command in what the modem sends.
//
// The port keeps its own line processing, so the modem's "\r\n" reads as two
// line feeds and a blank line is only framing. The reply is the first line
// that answers this command. Skipped before it:
//   - blank lines;
//   - the modem's echo of the command line (a line equal to the command);
//   - lines the modem sends unprompted: "RING", and a line that starts with
//     a name and ':', the name being one of + ^ $ % * # ! _ and the letters
//     or digits after it ("+CREG: 1", "^RSSI:15"), unless the name is the
//     command's own (AT+CREG? is answered by "+CREG: 0,1"). An error report
//     ("+CME ERROR: 10") has a blank after its name: it is a reply.
// Everything else is a reply: OK, ERROR, NO CARRIER, an information line,
// free text.
//
// The reply ends with two line feeds in a row (the modem's "\r\n") and is
// kept up to and including the first of them, or as its first 256 bytes
// when no such pair comes that soon. A line before it that does not fit the
// buffer is judged by its first 256 bytes.
//
// Bytes come one at a time from a source, a callable `int source()` that
// returns the next byte (0..255), or a negative system error code that ends
// the framing (the port's reader, or a buffer in tests). Nothing is asked
// for after the reply's end or a failure: what follows stays unread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace reply_framing {

constexpr std::size_t buffer_size = 256;
using line_buffer = std::array<char, buffer_size>;

enum class verdict {
    undecided,  // a line still arriving that may yet turn out to be skipped
    skipped,
    reply,
};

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

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upper(text[i]) != upper(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Is `name` ("+CREG") the one `command` ("AT+CREG?") asks with?
constexpr bool is_commands_name(std::string_view name, std::string_view command)
{
    if (!starts_with_ignoring_case(command, "AT")) {
        return false;
    }
    const std::string_view asked = command.substr(2);
    if (!starts_with_ignoring_case(asked, name)) {
        return false;
    }
    return asked.size() == name.size() || std::string_view("=?;").find(asked[name.size()]) != std::string_view::npos;
}

}  // namespace detail

// What `line` (without its line feed) is to the exchange of `command`.
// `ended`: its line feed has come. A line that has not ended is undecided
// while it may still become one that is skipped.
[[nodiscard]] constexpr verdict judge_line(std::string_view line, std::string_view command, bool ended)
{
    using namespace detail;
    constexpr std::string_view ring = "RING";
    if (line.empty() || line == command || line == ring) {
        return ended ? verdict::skipped : verdict::undecided;
    }
    if (!ended && (command.starts_with(line) || ring.starts_with(line))) {
        return verdict::undecided;
    }
    if (is_name_start(line.front())) {
        std::size_t end = 1;
        while (end < line.size() && is_name_character(line[end])) {
            ++end;
        }
        if (end == line.size()) {
            return ended ? verdict::reply : verdict::undecided;
        }
        if (line[end] == ':' && !is_commands_name(line.substr(0, end), command)) {
            return verdict::skipped;
        }
    }
    return verdict::reply;
}

static_assert(judge_line("+CREG: 1", "AT+CSQ", true) == verdict::skipped);
static_assert(judge_line("+CREG: 0,1", "at+creg?", true) == verdict::reply);
static_assert(judge_line("+CREG: 0,1", "AT+CREGX", true) == verdict::skipped);
static_assert(judge_line("^RSSI:15", "AT", true) == verdict::skipped);
static_assert(judge_line("+CME ERROR: 10", "AT+CPIN?", true) == verdict::reply);
static_assert(judge_line("AT+CSQ", "AT+CSQ", true) == verdict::skipped);
static_assert(judge_line("AT+C", "AT+CSQ", false) == verdict::undecided);
static_assert(judge_line("+CSQ", "AT", false) == verdict::undecided);
static_assert(judge_line("OK", "AT", false) == verdict::reply);

// What framing found: the reply's bytes kept at the start of `bytes`, and
// how it ended (0, or the source's error code; after a failure `length`
// counts what had come of the reply by then).
struct framed_reply {
    line_buffer bytes{};
    std::size_t length = 0;
    int error = 0;

    [[nodiscard]] std::string_view text() const { return {bytes.data(), length}; }
};

namespace detail {

// The rest of a reply whose first line, with its line feed, is the first
// `reply.length` bytes: through two line feeds in a row, or a full buffer.
template <typename Source>
void read_rest_of_reply(Source& source, framed_reply& reply)
{
    while (reply.length < reply.bytes.size()) {
        const int got = source();
        if (got < 0) {
            reply.error = -got;
            return;
        }
        const char cell = static_cast<char>(got);
        if (cell == '\n' && reply.bytes[reply.length - 1] == '\n') {
            return;
        }
        reply.bytes[reply.length++] = cell;
    }
}

// The reply to `command` once its first line is at the start of the buffer
// (`length` bytes; `ended` when its line feed came).
template <typename Source>
framed_reply reply_from(Source& source, framed_reply reply, bool ended)
{
    if (ended) {
        reply.bytes[reply.length++] = '\n';
        read_rest_of_reply(source, reply);
    }
    return reply;
}

}  // namespace detail

// Reads the modem's bytes after `command` was sent until its reply has
// ended, or the source failed. `source()` returns the next byte (0..255) or
// a negative system error code, after which it is not called again.
template <typename Source>
[[nodiscard]] framed_reply frame_reply(Source& source, std::string_view command)
{
    framed_reply line;               // the line being read, at the buffer's start
    bool skipping_overlong = false;  // the rest of a skipped line that did not fit
    for (;;) {
        const int got = source();
        if (got < 0) {
            const bool part_of_reply =
                !skipping_overlong && judge_line(line.text(), command, false) == verdict::reply;
            return {line.bytes, part_of_reply ? line.length : 0, -got};
        }
        const char cell = static_cast<char>(got);
        if (skipping_overlong) {
            skipping_overlong = cell != '\n';
            continue;
        }
        const bool ended = cell == '\n';
        if (!ended) {
            line.bytes[line.length++] = cell;
            if (line.length < line.bytes.size()) {
                continue;
            }
        }
        // A whole line, or as much of one as the buffer holds.
        if (judge_line(line.text(), command, true) != verdict::skipped) {
            return detail::reply_from(source, line, ended);
        }
        skipping_overlong = !ended;
        line = {};
    }
}

}  // namespace reply_framing
