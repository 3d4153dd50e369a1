// Reading an earlier command's answer to its end, and a text prompt's
// cancelling (late_answer.h).

#include "late_answer.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "modem_port.h"

namespace {

// The lines that end a command's answer (V.250's final result codes, and
// 27.007's error reports), as the start of a line: the code alone, or
// followed by a blank ("CONNECT 9600") or, for a name with a colon, its
// fields.
constexpr std::array<std::string_view, 9> final_result_codes{
    "OK", "ERROR", "+CME ERROR:", "+CMS ERROR:", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "CONNECT",
};

// As much of a line as tells whether it ends an answer.
constexpr std::size_t line_kept = 16;

constexpr char escape = 0x1b;
constexpr int cancel_answer_ms = 2000;

constexpr bool ends_answer(std::string_view line)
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
        if (ended && ends_answer(line)) {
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
