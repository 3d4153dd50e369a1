// Reading an earlier command's answer to its end, and a text prompt's
// cancelling (late_answer.h).

#include "late_answer.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "modem_port.h"
#include "reply_framing.h"

namespace {

// As much of a line as tells whether it ends an answer.
constexpr std::size_t line_kept = 16;

constexpr char escape = 0x1b;
constexpr int cancel_answer_ms = 2000;

constexpr bool is_prompt(std::string_view line, bool ended)
{
    return line == "> " || (ended && line == ">");
}

}  // namespace

int settle_late_answer(int port, const deadline& by)
{
    std::array<char, line_kept> kept{};
    std::size_t length = 0;
    for (;;) {
        const int got = read_byte(port, by);
        if (got < 0) {
            return -got;
        }
        const bool ended = got == '\n';
        if (!ended && length < kept.size()) {
            kept[length++] = static_cast<char>(got);
        }
        const std::string_view line(kept.data(), length);
        const bool prompt = is_prompt(line, ended);
        // At the prompt, ESC: the end of its answer ends the late one.
        if (prompt) {
            if (const int error = send_to_modem(port, std::string_view(&escape, 1), by); error != 0) {
                return error;
            }
        }
        if (ended && reply_framing::ends_answer(line)) {
            return 0;
        }
        length = ended || prompt ? 0 : length;
    }
}

int cancel_text_entry(int port, const deadline& by)
{
    if (const int error = send_to_modem(port, std::string_view(&escape, 1), by); error != 0) {
        return error;
    }
    const int left = by.ms_left();
    const int error = settle_late_answer(port, deadline::after_ms(left < cancel_answer_ms ? left : cancel_answer_ms));
    return error == ETIMEDOUT ? 0 : error;
}
