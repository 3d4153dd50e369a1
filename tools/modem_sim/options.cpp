// The simulator's command line (see options.h): every option is checked
// here, so that a wrong one stops the simulator before it opens anything.

#include "options.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool parse_number(const char* text, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0;
}

// The byte that the escape after a backslash at `p` stands for; moves `p`
// to the escape's last character. False for a malformed escape.
bool decode_escape(const char*& p, char& c)
{
    switch (*++p) {
    case 'r': c = '\r'; return true;
    case 'n': c = '\n'; return true;
    case 't': c = '\t'; return true;
    case '0': c = '\0'; return true;
    case '\\': c = '\\'; return true;
    case 'x': break;
    default: return false;
    }
    std::array<char, 3> hex{};
    if (std::strlen(p + 1) < 2) {
        return false;
    }
    std::memcpy(hex.data(), p + 1, 2);
    char* end = nullptr;
    c = static_cast<char>(std::strtol(hex.data(), &end, 16));
    p += 2;
    return end == hex.data() + 2;
}

// `text` with its C escapes decoded into `out`; false if it does not fit
// or an escape is malformed.
bool decode_escapes(const char* text, byte_string<raw_capacity>& out)
{
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\\' && !decode_escape(p, c)) {
            return false;
        }
        if (out.full()) {
            return false;
        }
        out.append(c);
    }
    return true;
}

// Takes an option that names a line, a file or a text; false for another.
bool take_text(std::string_view name, const char* value, options& out)
{
    if (name == "--link") {
        out.link = value;
    }
    else if (name == "--connect") {
        out.connect = value;
    }
    else if (name == "--device") {
        out.device = value;
    }
    else if (name == "--report") {
        out.report = value;
    }
    else if (name == "--before-reply") {
        out.modem.before_reply = value;
    }
    else if (name == "--delay-only") {
        out.modem.delay_only = value;
    }
    else if (name == "--log") {
        out.log = value;
    }
    else {
        return false;
    }
    return true;
}

// Takes an option with a value to check; false for a wrong value or name.
bool take_checked(std::string_view name, const char* value, options& out)
{
    if (name == "--every") {
        return parse_number(value, out.report_every_ms) && out.report_every_ms != 0;
    }
    if (name == "--delay") {
        return parse_number(value, out.modem.delay_ms);
    }
    if (name == "--hang-up-after") {
        return parse_number(value, out.modem.hang_up_after);
    }
    if (name == "--registration-every") {
        return parse_number(value, out.registration_every_ms) && out.registration_every_ms != 0;
    }
    if (name == "--raw") {
        out.modem.raw.clear();
        out.modem.raw_given = decode_escapes(value, out.modem.raw);
        return out.modem.raw_given;
    }
    if (name == "--prompt") {
        out.modem.prompt.clear();
        return decode_escapes(value, out.modem.prompt);
    }
    return false;
}

}  // namespace

bool parse_options(int argc, char* argv[], options& out)
{
    out.modem.prompt.append("\r\n> ");
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--silent") {
            out.modem.silent = true;
            continue;
        }
        if (name == "--echo-off") {
            out.modem.echo_off = true;
            continue;
        }
        if (i + 1 == argc) {
            return false;
        }
        const char* const value = argv[++i];
        if (!take_text(name, value, out) && !take_checked(name, value, out)) {
            return false;
        }
    }
    return (out.link != nullptr) + (out.connect != nullptr) + (out.device != nullptr) <= 1;
}

void print_usage()
{
    std::fputs("usage: modem_sim [--link PATH | --connect SOCKET | --device TTY] [--echo-off] [--report TEXT [--every MS]]\n"
               "                 [--before-reply TEXT] [--registration-every MS] [--prompt BYTES]\n"
               "                 [--silent] [--delay MS [--delay-only LINE]] [--hang-up-after N] [--raw BYTES]\n"
               "                 [--log PATH]\n",
               stderr);
}
