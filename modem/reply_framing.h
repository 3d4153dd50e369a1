// How the modem tool finds the reply to its command in what the modem sends.
//
// The port keeps its own line processing, so the modem's "\r\n" reads as two
// line feeds and a blank line is only framing. The reply is the first line
// that answers this command. Skipped before it:
//   - blank lines;
//   - the modem's echo of the command line (a line equal to the command);
//   - lines the modem sends unprompted: "RING", and a line that starts with
//     a name and ':', the name being one of + ^ $ % * # ! _ and the letters
//     or digits after it ("+CREG: 1", "^RSSI:15"), unless the command line
//     asks with that name: the name of any extended command of the line,
//     after "AT" (what comes before it the modem ignores), after basic
//     commands, after ';', after blanks ("ATE0+CPMS?" is answered by
//     "+CPMS: ..."). A name that families of commands share with their
//     reports ("+CREG") is the answer only in the answer's shape
//     (`families`), but for the test command ("AT+CREG=?"), whose answer
//     lists what the command takes.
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

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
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

// The registration reports (3GPP TS 27.007) start with the status, where the
// answer to the read command starts with the report mode: a report is one
// field alone, or has an area code (quoted, or bare hex digits) second; the
// answer's second field is the status, a decimal number of one or two
// digits. `fields`: what follows the name's ':'.
constexpr bool has_registration_report_shape(std::string_view fields)
{
    std::size_t at = fields.find(',');
    if (at == std::string_view::npos) {
        return true;
    }
    do {
        ++at;  // past the comma and the blanks modems put after it
    } while (at < fields.size() && fields[at] == ' ');
    std::size_t digits = 0;
    while (at + digits < fields.size() && is_digit(fields[at + digits])) {
        ++digits;
    }
    const bool field_ends = at + digits == fields.size() || fields[at + digits] == ',';
    return !(digits >= 1 && digits <= 2 && field_ends);
}

// The shapes that tell a family's reports from its answers.
enum class report_shape : unsigned char {
    registration,  // has_registration_report_shape
};

constexpr bool has_report_shape(report_shape shape, std::string_view fields)
{
    switch (shape) {
    case report_shape::registration: return has_registration_report_shape(fields);
    }
    return false;
}

// Families whose answers and unsolicited reports share a name, each with
// the shape that tells a report. (Names held in place, not pointed to: a
// table of pointers costs the tool a relocation each.)
struct family {
    std::array<char, 8> name;
    report_shape shape;

    [[nodiscard]] constexpr std::string_view name_text() const
    {
        return {name.data(), std::string_view(name.data(), name.size()).find('\0')};
    }
};

constexpr std::array<family, 4> families{{
    {{"+CREG"}, report_shape::registration},
    {{"+CGREG"}, report_shape::registration},
    {{"+CEREG"}, report_shape::registration},
    {{"+C5GREG"}, report_shape::registration},
}};

// How a command line asks with a name.
enum class asking {
    not_at_all,
    test,       // "AT+CREG=?": the answer lists what the command takes
    otherwise,  // execute, read or set
};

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

// How `command` asks with `name` ("+CREG"): the first of its extended
// commands of that name decides. Basic commands ("E0", "S7=5", "&F") are
// passed over; a dial command ("D+4912345;") takes the rest of the line.
constexpr asking how_asked(std::string_view name, std::string_view command)
{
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
        if (form != asking::not_at_all && same_ignoring_case(from_on(command, at).substr(0, end - at), name)) {
            return form;
        }
        at = past_extended(command, end);
    }
    return asking::not_at_all;
}

// The family named `name`, if any.
constexpr const family* family_named(std::string_view name)
{
    for (const family& f : families) {
        if (same_ignoring_case(f.name_text(), name)) {
            return &f;
        }
    }
    return nullptr;
}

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
            return judge_named(line.substr(0, end), from_on(line, end + 1), command, ended);
        }
    }
    return verdict::reply;
}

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
