// varo_linkterm's command line (options.h): the table of options, the
// usage written from it, and the reading of options and operands.
#include "options.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ignore_result.h"
#include "log.h"
#include "util.h"

namespace {

struct option_row {
    char short_name;
    std::string_view long_name;
    bool takes_value;
    std::string_view usage;  // its line in the usage
};

// take_option knows each row by its place.
constexpr std::array options{
    option_row{'e', "escape", true, "  -e, --escape KEY  KEY ends the session, not %: a character, or ^X for Ctrl-X\n"},
    option_row{'r', "reconnect", false, "  -r, --reconnect   wait for a device that goes away, and go on with it\n"},
    option_row{'h', "help", false, "  -h, --help        this text\n"},
};
constexpr const option_row* escape_option = &options[0];
constexpr const option_row* reconnect_option = &options[1];

constexpr std::string_view usage_head =
    "usage: varo_linkterm [-r] [-e KEY] [--] [device [speed]]  (default /dev/ttyUSB0 115200)\n";
constexpr std::string_view usage_tail =
    "Every key goes to the device as typed, Ctrl-C and Ctrl-Z too; % (or KEY) ends.\n"
    "The escape key is never sent to the device.\n"
    "To suspend: kill -TSTP PID from another shell; fg goes on.\n"
    "Exit status: 0 ended, 1 device or option refused, 2 relay process ended, 3 device hung up; or the signal's.\n";

void show_usage()
{
    ignore_result(write(STDOUT_FILENO, usage_head.data(), usage_head.size()));
    for (const option_row& row : options) {
        ignore_result(write(STDOUT_FILENO, row.usage.data(), row.usage.size()));
    }
    ignore_result(write(STDOUT_FILENO, usage_tail.data(), usage_tail.size()));
}

// The row of a short option's letter, or of a long option's name; nullptr
// for none.
const option_row* find_option(char letter, std::string_view name)
{
    for (const option_row& row : options) {
        if (row.short_name == letter || row.long_name == name) {
            return &row;
        }
    }
    return nullptr;
}

// Takes one option into `asked`, with its value (nullptr for none). False
// after a refusal, which it reports, or the usage, which it shows; `asked`
// then holds the exit status.
bool take_option(request& asked, const option_row& row, const char* value)
{
    if (&row == escape_option) {
        const int key = escape_key_of(value);
        if (key < 0) {
            log_error("Escape key '%s' is not one character, nor ^ and one (^] ^x)", value);
            asked.exit_status = EXIT_FAILURE;
            return false;
        }
        asked.escape_key = static_cast<unsigned char>(key);
    } else if (&row == reconnect_option) {
        asked.reconnect = true;
    } else {
        show_usage();
        asked.exit_status = EXIT_SUCCESS;
    }
    return asked.exit_status < 0;
}

// A refusal of `option`: says why, and where the usage is. Returns -1.
int refuse(request& asked, std::string_view option, const char* why, const char* program)
{
    log_error("Option %.*s %s (%s -h shows the usage)", static_cast<int>(option.size()), option.data(), why, program);
    asked.exit_status = EXIT_FAILURE;
    return -1;
}

// Reads the option word at `at`, a long one or a cluster of short ones,
// with its value from the next word where it takes one and has none
// attached (argv[argc] is nullptr). Returns the index of the next word,
// or -1 once `asked` holds an exit status.
int read_option(request& asked, char* argv[], int at)
{
    const char* const word = argv[at];
    if (word[1] != '-') {
        for (const char* letter = word + 1; *letter != '\0'; ++letter) {
            const std::array<char, 3> name{'-', *letter, '\0'};
            const option_row* row = find_option(*letter, {});
            const char* value = letter[1] != '\0' ? letter + 1 : argv[at + 1];
            if (row == nullptr || (row->takes_value && value == nullptr)) {
                return refuse(asked, name.data(), row == nullptr ? "is unknown" : "needs a value", argv[0]);
            }
            if (!take_option(asked, *row, row->takes_value ? value : nullptr)) {
                return -1;
            }
            if (row->takes_value) {
                return letter[1] != '\0' ? at + 1 : at + 2;
            }
        }
        return at + 1;
    }
    std::size_t end = 2;
    while (word[end] != '\0' && word[end] != '=') {
        ++end;
    }
    const std::string_view name(word, end);
    const option_row* row = find_option('\0', std::string_view(word + 2, end - 2));
    const char* value = word[end] == '=' ? word + end + 1 : nullptr;
    if (row == nullptr || (!row->takes_value && value != nullptr)) {
        return refuse(asked, name, row == nullptr ? "is unknown" : "takes no value", argv[0]);
    }
    if (row->takes_value && value == nullptr && (value = argv[++at]) == nullptr) {
        return refuse(asked, name, "needs a value", argv[0]);
    }
    return take_option(asked, *row, value) ? at + 1 : -1;
}

}  // namespace

request read_arguments(int argc, char* argv[])
{
    request asked;
    int at = 1;
    while (at < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
        if (std::strcmp(argv[at], "--") == 0) {
            ++at;
            break;
        }
        at = read_option(asked, argv, at);
        if (at < 0) {
            return asked;
        }
    }
    if (at < argc) {
        asked.device = argv[at];
    }
    if (at + 1 < argc) {
        asked.speed_text = argv[at + 1];
        asked.speed = read_decimal(asked.speed_text);
    }
    return asked;
}

void report_refused_speed(const request& asked)
{
    for (const baud_row& row : baud_table) {
        if (row.speed != 0 && row.speed == asked.speed) {
            return;
        }
    }
    std::array<char, 96> speeds{};
    std::size_t used = 0;
    for (const baud_row& row : baud_table) {
        if (row.speed != 0 && used < speeds.size()) {
            used += static_cast<std::size_t>(
                std::snprintf(speeds.data() + used, speeds.size() - used, " %d", static_cast<int>(row.speed)));
        }
    }
    log_error("Speed %s is not supported; the speeds are%s bit/s", asked.speed_text, speeds.data());
}
