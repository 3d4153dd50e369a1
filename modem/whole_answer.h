// The whole answer to a command (cellctl3 -a): every line that the reply
// rule (reply_framing.h) keeps, from the first through the final result
// code, each with one line feed, passed on as it comes: no buffer of the
// answer's size, no length limit but the time limit. Echo, blank lines
// and unsolicited lines are left out by the same rule as before the reply
// line. The text prompt ends it, passed on as a line.
//
// A line longer than the buffer is judged by its first bytes and, kept,
// passed on as it comes; it is never a final result code. On a failure of
// the source, what had come of a kept line is passed on.
#pragma once

#include <string_view>

#include "reply_framing.h"

namespace reply_framing {

// How passing a whole answer ended: 0, or the source's or the sink's error
// code; `prompt`: at the text prompt.
struct whole_answer {
    int error = 0;
    bool prompt = false;
};

namespace detail {

// `first` then `second` to `sink`: 0 or the sink's error code.
template <typename Sink>
int pass_both(Sink& sink, std::string_view first, std::string_view second)
{
    const int error = sink(first);
    return error != 0 ? error : sink(second);
}

// The `length` bytes of `line` and a line feed, to `sink`.
template <typename Sink>
int pass_line(Sink& sink, line_buffer& line, std::size_t length)
{
    if (length < line.size()) {
        line[length] = '\n';
        return sink(std::string_view(line.data(), length + 1));
    }
    return pass_both(sink, std::string_view(line.data(), length), "\n");
}

}  // namespace detail

// Reads the modem's bytes after `command` was sent and passes its whole
// answer to `sink`, a callable `int sink(std::string_view)` that returns 0
// or a system error code. `source` is as frame_reply's.
template <typename Source, typename Sink>
[[nodiscard]] whole_answer pass_whole_answer(Source& source, std::string_view command, Sink& sink)
{
    line_buffer line{};
    std::size_t length = 0;
    verdict long_line = verdict::undecided;  // of a line that outgrew the buffer
    for (;;) {
        const int got = source();
        const std::string_view text(line.data(), length);
        if (got < 0) {
            const bool kept = length != 0 && judge_line(text, command, false) == verdict::reply;
            const int error = kept ? sink(text) : 0;
            return {error != 0 ? error : -got};
        }
        const char cell = static_cast<char>(got);
        const std::string_view byte(&cell, 1);
        if (long_line != verdict::undecided) {
            if (const int error = long_line == verdict::reply ? sink(byte) : 0; error != 0) {
                return {error};
            }
            long_line = cell == '\n' ? verdict::undecided : long_line;
            continue;
        }
        if (cell != '\n' && length < line.size()) {
            line[length++] = cell;
            if (length == 2 && judge_line({line.data(), 2}, command, false) == verdict::prompt) {
                return {detail::pass_line(sink, line, length), true};
            }
            continue;
        }
        const verdict judged = judge_line(text, command, true);
        length = 0;
        if (cell != '\n') {  // outgrew the buffer: judged by what it holds
            long_line = judged;
            if (const int error = judged == verdict::reply ? detail::pass_both(sink, text, byte) : 0; error != 0) {
                return {error};
            }
        }
        else if (judged != verdict::skipped) {
            const int error = detail::pass_line(sink, line, text.size());
            if (error != 0 || judged == verdict::prompt || ends_answer(text)) {
                return {error, judged == verdict::prompt};
            }
        }
    }
}

}  // namespace reply_framing
