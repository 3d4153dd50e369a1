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

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "reply_framing.h"

namespace {

constexpr std::size_t buffer = 256;

struct model_result {
    int error = 0;
    std::string_view captured;
    std::size_t reads = 0;  // read calls, the failing one included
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

// "+CREG: 1" names "+CREG"; a line that names nothing gives "".
std::string_view name_of(std::string_view line)
{
    if (line.empty() || std::string_view("+^$%*#!_").find(line[0]) == std::string_view::npos) {
        return {};
    }
    std::size_t colon = 1;
    while (colon < line.size() && is_alnum(line[colon])) {
        ++colon;
    }
    return colon < line.size() && line[colon] == ':' ? line.substr(0, colon) : std::string_view{};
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
    if (command.size() < 2 + name.size() || !same_ignoring_case(command.substr(0, 2), "AT") ||
        !same_ignoring_case(command.substr(2, name.size()), name)) {
        return true;
    }
    const std::string_view after = command.substr(2 + name.size());
    return !(after.empty() || after[0] == '=' || after[0] == '?' || after[0] == ';');
}

// A line cut short by the end of the stream is the reply's start when no
// ending could make it a skipped one.
bool certainly_reply(std::string_view part, std::string_view command)
{
    if (part.empty() || command.substr(0, part.size()) == part || std::string_view("RING").substr(0, part.size()) == part) {
        return false;
    }
    if (std::string_view("+^$%*#!_").find(part[0]) != std::string_view::npos) {
        std::size_t end = 1;
        while (end < part.size() && is_alnum(part[end])) {
            ++end;
        }
        if (end == part.size()) {
            return false;
        }
    }
    return !skipped(part, command);
}

// The rule, written plainly over the whole stream. A stream that ends too
// soon fails with EIO, keeping what had come of the reply.
model_result model(std::string_view stream, std::string_view command)
{
    std::size_t start = 0;
    for (;;) {
        const std::string_view rest = stream.substr(start);
        const std::size_t line_feed = rest.find('\n');
        const std::string_view line = rest.substr(0, line_feed);
        if (line.size() >= buffer) {
            if (!skipped(line.substr(0, buffer), command)) {
                return {0, rest.substr(0, buffer), start + buffer};
            }
        }
        else if (line_feed == std::string_view::npos) {
            return {EIO, certainly_reply(line, command) ? line : std::string_view{}, stream.size() + 1};
        }
        else if (!skipped(line, command)) {
            const std::size_t pair = rest.find("\n\n");
            if (pair != std::string_view::npos && pair + 1 < buffer) {
                return {0, rest.substr(0, pair + 1), start + pair + 2};
            }
            if (rest.size() >= buffer) {
                return {0, rest.substr(0, buffer), start + buffer};
            }
            return {EIO, rest, stream.size() + 1};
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
    return 0;
}
