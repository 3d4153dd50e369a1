// How the modem tool finds the reply to its command in what the modem sends:
// the rule that says which line it is, and the framing of the bytes.
//
// The port keeps its own line processing, so the modem's "\r\n" reads as two
// line feeds and a blank line is only framing. The reply is the first line
// that answers this command. Skipped before it:
//   - blank lines;
//   - the modem's echo of the command line (a line equal to the command);
//   - lines the modem sends unprompted: "RING", and a line that starts with
//     a name and ':' ("+CREG: 1", "^RSSI:15"), unless the command line asks
//     with that name (command_names.h: "ATE0+CPMS?" is answered by
//     "+CPMS: ..."). A name that families of commands share with their
//     reports ("+CREG") is the answer only in the answer's shape
//     (report_shapes.h), but for the test command ("AT+CREG=?"), whose
//     answer lists what the command takes.
//     An error report ("+CME ERROR: 10") has a blank after its name: it is a
//     reply.
// Everything else is a reply: OK, ERROR, NO CARRIER, an information line,
// free text.
//
// The reply ends with two line feeds in a row (the modem's "\r\n") and is
// kept up to and including the first of them, or as its first 256 bytes
// when no such pair comes that soon. A line before it that does not fit the
// buffer is judged by its first 256 bytes.
//
// The text prompt ("> " with no line end, or ">" on a line of its own) ends
// the framing at once: the modem waits for a text (an SMS), not for more
// bytes of ours.
//
// Bytes come one at a time from a source, a callable `int source()` that
// returns the next byte (0..255), or a negative system error code that ends
// the framing (the port's reader, or a buffer in tests). Nothing is asked
// for after the reply's end, the prompt or a failure: what follows stays
// unread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "command_names.h"
#include "report_shapes.h"

namespace reply_framing {

constexpr std::size_t buffer_size = 256;
using line_buffer = std::array<char, buffer_size>;

enum class verdict {
    undecided,  // a line still arriving that may yet turn out to be skipped
    skipped,
    reply,
    prompt,     // the modem waits for a text
};

namespace detail {

// What a line with `name` and ':' is to `command`; `fields` after the ':'.
constexpr verdict judge_named(std::string_view name, std::string_view fields, std::string_view command, bool ended)
{
    const asking form = how_asked(name, command);
    if (form == asking::not_at_all) {
        return verdict::skipped;
    }
    const family* const shared = family_named(name);
    if (form == asking::test || shared == nullptr) {
        return verdict::reply;
    }
    if (!ended) {
        return verdict::undecided;
    }
    return has_report_shape(shared->shape, fields) ? verdict::skipped : verdict::reply;
}

}  // namespace detail

// What `line` (without its line feed) is to the exchange of `command`.
// `ended`: its line feed has come. A line that has not ended is undecided
// while it may still become one that is skipped; the prompt is known by its
// first two bytes.
[[nodiscard]] constexpr verdict judge_line(std::string_view line, std::string_view command, bool ended)
{
    using namespace detail;
    constexpr std::string_view ring = "RING";
    if (line.starts_with("> ")) {
        return verdict::prompt;
    }
    if (line == ">") {
        return ended ? verdict::prompt : verdict::undecided;
    }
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
        if (line[end] == ':') {
            return judge_named(std::string_view(line.data(), end), from_on(line, end + 1), command, ended);
        }
    }
    return verdict::reply;
}

// The lines that end a command's answer (V.250's final result codes, and
// 27.007's error reports), as the start of a line: the code alone, or
// followed by a blank ("CONNECT 9600") or, for a name with a colon, its
// fields.
inline constexpr std::array<std::string_view, 9> final_result_codes{
    "OK", "ERROR", "+CME ERROR:", "+CMS ERROR:", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "CONNECT",
};

[[nodiscard]] constexpr bool ends_answer(std::string_view line)
{
    for (const std::string_view code : final_result_codes) {
        if (line.starts_with(code) &&
            (line.size() == code.size() || code.back() == ':' || line[code.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

static_assert(ends_answer("OK") && ends_answer("CONNECT 9600") && ends_answer("+CME ERROR: 10"));
static_assert(!ends_answer("OKAY") && !ends_answer("+CSQ: 20,99") && !ends_answer("AT+CGSN"));

// What framing found: the reply's bytes kept at the start of `bytes`, and
// how it ended (0, or the source's error code; after a failure `length`
// counts what had come of the reply by then). At the text prompt `prompt`
// is set and the bytes are the prompt as it came, as a line.
struct framed_reply {
    line_buffer bytes{};
    std::size_t length = 0;
    int error = 0;
    bool prompt = false;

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

// The prompt at the start of the buffer, made a line.
constexpr framed_reply prompt_from(framed_reply line)
{
    line.bytes[line.length++] = '\n';
    line.prompt = true;
    return line;
}

}  // namespace detail

// Reads the modem's bytes after `command` was sent until its reply has
// ended, the prompt came, or the source failed. `source()` returns the next byte (0..255) or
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
        }
        // A whole line, or as much of one as the buffer holds, is judged;
        // so are a line's first two bytes, which tell the prompt (no line
        // end follows it).
        const bool whole = ended || line.length == line.bytes.size();
        if (!whole && line.length != 2) {
            continue;
        }
        const verdict judged = judge_line(line.text(), command, whole);
        if (judged == verdict::prompt) {
            return detail::prompt_from(line);
        }
        if (!whole) {
            continue;
        }
        if (judged != verdict::skipped) {
            return detail::reply_from(source, line, ended);
        }
        skipping_overlong = !ended;
        line = {};
    }
}

}  // namespace reply_framing
