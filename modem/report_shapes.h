// The families of commands whose unsolicited reports carry the name of the
// command that asks for the same, and the shape that tells such a report
// from the command's answer. The reply rule (reply_framing.h) skips a line
// of these families in a report's shape, even when the command line asks
// with its name: a modem with registration reports on (AT+CREG=2) may send
// one right before the answer to AT+CREG?.
//
// The registration families (+CREG, +CGREG, +CEREG, +C5GREG; 3GPP TS
// 27.007): a report starts with the status, where the answer to the read
// command starts with the report mode. A report is one field alone, or has
// an area code (quoted, or bare hex digits) second; the answer's second
// field is the status, a decimal number of one or two digits.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "command_names.h"

namespace reply_framing {

namespace detail {

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether a registration line is a report; `fields`: what follows the
// name's ':'.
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

}  // namespace detail

// The shapes that tell a family's reports from its answers.
enum class report_shape : unsigned char {
    registration,  // has_registration_report_shape
};

constexpr bool has_report_shape(report_shape shape, std::string_view fields)
{
    switch (shape) {
    case report_shape::registration: return detail::has_registration_report_shape(fields);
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

// The family named `name` (compared without regard to case), if any.
constexpr const family* family_named(std::string_view name)
{
    for (const family& f : families) {
        if (detail::same_ignoring_case(f.name_text(), name)) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace reply_framing
