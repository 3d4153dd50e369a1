// The reply framing against arbitrary exchanges: the framing code, fed from
// a buffer, must agree with a plain model of its rule, never ask for a byte
// after the reply's end, and stop asking once a read has failed.
//
// An input is what the modem heard, the command line up to its carriage
// return, then what the modem sent back, as the port's line processing
// delivers it (its "\r\n" as two line feeds). An input without a carriage
// return is an empty command and the modem's bytes.
//
// Built as a libFuzzer target (clang), and with replay_main.cpp as a
// regression test that runs the committed corpus.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reply_framing.h"

namespace {

constexpr std::size_t buffer = 256;

struct model_result {
    int error = 0;
    std::string captured;
    std::size_t reads = 0;  // read calls, the failing one included
    bool prompt = false;
};

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_alnum(char c)
{
    return std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789").find(c) !=
           std::string_view::npos;
}

bool starts_name(char c)
{
    return std::string_view("+^$%*#!_").find(c) != std::string_view::npos;
}

// "+CREG: 1" names "+CREG"; a line that names nothing gives "".
std::string_view name_of(std::string_view line)
{
    if (line.empty() || !starts_name(line[0])) {
        return {};
    }
    std::size_t colon = 1;
    while (colon < line.size() && is_alnum(line[colon])) {
        ++colon;
    }
    return colon < line.size() && line[colon] == ':' ? line.substr(0, colon) : std::string_view{};
}

// An extended command of a command line: its name, and whether it is the
// test form ("=?").
struct asked {
    std::string_view name;
    bool test;
};

// The extended commands of `command`, in order: after the first "AT", past
// basic commands and quoted strings, each running to ';' or the end; a
// dial command ends the scan.
std::vector<asked> commands_of(std::string_view command)
{
    std::vector<asked> found;
    std::size_t i = 0;
    while (i + 1 < command.size() && !same_ignoring_case(command.substr(i, 2), "AT")) {
        ++i;
    }
    i += 2;
    bool in_extended = false;
    bool in_string = false;
    for (; i < command.size(); ++i) {
        const char c = command[i];
        if (in_string) {
            in_string = c != '"';
        }
        else if (c == '"') {
            in_string = true;
        }
        else if (in_extended) {
            in_extended = c != ';';
        }
        else if (c == 'D' || c == 'd') {
            break;
        }
        else if (starts_name(c)) {
            std::size_t end = i + 1;
            while (end < command.size() && is_alnum(command[end])) {
                ++end;
            }
            const std::string_view after = command.substr(end);
            if (after.substr(0, 2) == "=?") {
                found.push_back({command.substr(i, end - i), true});
            }
            else if (after.empty() || after[0] == ' ' || after[0] == '=' || after[0] == '?' || after[0] == ';') {
                found.push_back({command.substr(i, end - i), false});
            }
            in_extended = true;
            i = end - 1;
        }
    }
    return found;
}

// The first extended command of `command` named `name`, if any.
std::optional<asked> asked_with(std::string_view name, std::string_view command)
{
    for (const asked& a : commands_of(command)) {
        if (same_ignoring_case(a.name, name)) {
            return a;
        }
    }
    return std::nullopt;
}

bool is_registration(std::string_view name)
{
    for (std::string_view family : {"+CREG", "+CGREG", "+CEREG", "+C5GREG"}) {
        if (same_ignoring_case(family, name)) {
            return true;
        }
    }
    return false;
}

// A registration line after its name's ':' that has a report's shape: one
// field, or a second field that is no decimal number of one or two digits
// (blanks before it allowed).
bool report_shaped(std::string_view fields)
{
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (std::size_t comma = fields.find(','); comma != std::string_view::npos; comma = fields.find(',', from)) {
        parts.push_back(fields.substr(from, comma - from));
        from = comma + 1;
    }
    parts.push_back(fields.substr(from));
    if (parts.size() == 1) {
        return true;
    }
    std::string_view second = parts[1];
    second.remove_prefix(std::min(second.find_first_not_of(' '), second.size()));
    const bool digits = !second.empty() && second.size() <= 2 &&
                        second.find_first_not_of("0123456789") == std::string_view::npos;
    return !digits;
}

// A whole line (or the first 256 bytes of one) that answers no command.
bool skipped(std::string_view line, std::string_view command)
{
    if (line.empty() || line == command || line == "RING") {
        return true;
    }
    const std::string_view name = name_of(line);
    if (name.empty()) {
        return false;
    }
    const std::optional<asked> by = asked_with(name, command);
    if (!by) {
        return true;
    }
    return !by->test && is_registration(name) && report_shaped(line.substr(name.size() + 1));
}

// A line cut short by the end of the stream is the reply's start when no
// ending could make it a skipped one.
bool certainly_reply(std::string_view part, std::string_view command)
{
    if (part.empty() || part == ">" || command.substr(0, part.size()) == part ||
        std::string_view("RING").substr(0, part.size()) == part) {
        return false;
    }
    if (starts_name(part[0])) {
        std::size_t end = 1;
        while (end < part.size() && is_alnum(part[end])) {
            ++end;
        }
        if (end == part.size()) {
            return false;
        }
    }
    const std::string_view name = name_of(part);
    if (!name.empty() && is_registration(name)) {
        const std::optional<asked> by = asked_with(name, command);
        if (by && !by->test) {
            return false;  // more fields may yet make it a report
        }
    }
    return !skipped(part, command);
}

// The rule, written plainly over the whole stream. A stream that ends too
// soon fails with EIO, keeping what had come of the reply. The prompt ("> ",
// or ">" on a line of its own) ends it at once, kept as a line.
model_result model(std::string_view stream, std::string_view command)
{
    std::size_t start = 0;
    for (;;) {
        const std::string_view rest = stream.substr(start);
        const std::size_t line_feed = rest.find('\n');
        const std::string_view line = rest.substr(0, line_feed);
        if (line.substr(0, 2) == "> " || (line == ">" && line_feed != std::string_view::npos)) {
            return {0, std::string(line.substr(0, 2)) + "\n", start + 2, true};
        }
        if (line.size() >= buffer) {
            if (!skipped(line.substr(0, buffer), command)) {
                return {0, std::string(rest.substr(0, buffer)), start + buffer};
            }
        }
        else if (line_feed == std::string_view::npos) {
            return {EIO, certainly_reply(line, command) ? std::string(line) : std::string(), stream.size() + 1};
        }
        else if (!skipped(line, command)) {
            const std::size_t pair = rest.find("\n\n");
            if (pair != std::string_view::npos && pair + 1 < buffer) {
                return {0, std::string(rest.substr(0, pair + 1)), start + pair + 2};
            }
            if (rest.size() >= buffer) {
                return {0, std::string(rest.substr(0, buffer)), start + buffer};
            }
            return {EIO, std::string(rest), stream.size() + 1};
        }
        if (line_feed == std::string_view::npos) {
            return {EIO, {}, stream.size() + 1};
        }
        start += line_feed + 1;
    }
}

// A modem that sends `stream`, then hangs up.
struct stream_source {
    std::string_view stream;
    std::size_t reads = 0;
    bool failed = false;

    int operator()()
    {
        if (failed) {
            std::fputs("read after a failed read\n", stderr);
            std::abort();
        }
        ++reads;
        if (stream.empty()) {
            failed = true;
            return -EIO;
        }
        const auto byte = static_cast<unsigned char>(stream.front());
        stream.remove_prefix(1);
        return byte;
    }
};

void expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "reply framing differs from the model: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end_of_command = input.find('\r');
    std::string_view command;
    std::string_view stream = input;
    if (end_of_command != std::string_view::npos) {
        command = input.substr(0, end_of_command);
        stream = input.substr(end_of_command + 1);
    }
    if (command.size() > buffer - 2) {
        return 0;  // the tool refuses such a command before it sends anything
    }
    stream_source source{stream};
    const reply_framing::framed_reply reply = reply_framing::frame_reply(source, command);

    const model_result expected = model(stream, command);
    expect(source.reads == expected.reads, "number of reads");
    expect(reply.error == expected.error, "error code");
    expect(reply.length <= reply.bytes.size(), "count beyond the buffer");
    expect(reply.text() == expected.captured, "captured bytes");
    expect(reply.prompt == expected.prompt, "the prompt");
    return 0;
}
