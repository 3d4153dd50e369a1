// How the modem tool frames a reply in the bytes the modem sends back.
//
// The modem echoes the command line, then sends a blank line and the reply,
// and ends the reply with a blank line. Read through the port's own line
// processing ("\r\n" reads as two line feeds), the tool
//
//   1. discards bytes up to and including three line feeds in a row, or
//      256 bytes when no such run comes,
//   2. captures bytes up to and including two line feeds in a row, or 256
//      bytes when no such pair comes, and keeps the capture up to and
//      including the first line feed of the pair.
//
// A run counts only line feeds read in its own phase. Bytes come one at a
// time from a source, a callable `int source(char& cell)` that returns 0 for
// a byte, or the system error code that ends the framing (the port's
// reader, or a buffer in tests), so at most 512 are ever asked for.
#pragma once

#include <array>
#include <cstddef>

namespace reply_framing {

constexpr std::size_t buffer_size = 256;
using line_buffer = std::array<char, buffer_size>;

struct phase_result {
    int error = 0;           // 0, or the error code that ended the phase
    std::size_t stored = 0;  // bytes stored at the start of the buffer
    bool run_seen = false;   // ended on `run` line feeds in a row
};

// Reads bytes into `buffer`, cleared first, until `run` line feeds in a row
// have been read in this phase, the buffer is full, or the source fails.
template <typename Source>
[[nodiscard]] phase_result read_phase(Source& source, line_buffer& buffer, int run)
{
    buffer.fill(0);
    phase_result result;
    int line_feeds = 0;
    for (char& cell : buffer) {
        result.error = source(cell);
        if (result.error != 0) {
            return result;
        }
        ++result.stored;
        line_feeds = cell == '\n' ? line_feeds + 1 : 0;
        if (line_feeds == run) {
            result.run_seen = true;
            return result;
        }
    }
    return result;
}

// Both phases. Returns 0 or the source's error code; `captured` counts the
// reply bytes kept at the start of `reply`, also after a failure (what the
// capture phase had read by then).
template <typename Source>
[[nodiscard]] int frame_reply(Source& source, line_buffer& reply, std::size_t& captured)
{
    captured = 0;
    if (const phase_result discard = read_phase(source, reply, 3); discard.error != 0) {
        return discard.error;
    }
    const phase_result capture = read_phase(source, reply, 2);
    captured = capture.run_seen ? capture.stored - 1 : capture.stored;
    return capture.error;
}

}  // namespace reply_framing
