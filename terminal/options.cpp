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

enum class option_id { escape, reconnect, help };

struct option_row {
    char short_name;
    std::string_view long_name;
    bool takes_value;
    option_id id;
    std::string_view usage;  // its line in the usage
};

constexpr std::array options{
    option_row{'e', "escape", true, option_id::escape,
               "  -e, --escape KEY  KEY ends the session, not %: one character, or ^X for Ctrl-X\n"},
    option_row{'r', "reconnect", false, option_id::reconnect,
               "  -r, --reconnect   a device that goes away is waited for, and the session goes on\n"},
    option_row{'h', "help", false, option_id::help, "  -h, --help        this text\n"},
};

constexpr std::string_view usage_head =
    "usage: varo_linkterm [-r] [-e KEY] [--] [device [speed]]  (default /dev/ttyUSB0 115200)\n";
constexpr std::string_view usage_tail =
    "Every key goes to the device as typed, Ctrl-C and Ctrl-Z included; % (or KEY) ends.\n"
    "The escape key itself is never sent: choose one the device does not need.\n"
    "To suspend the session: kill -TSTP PID from another shell; fg goes on.\n"
    "Exit status: 0 ended by the escape key or the end of input, 1 a device or option refused,"
    " 2 the relay process ended, 3 the device hung up; a signal's own.\n";

void show_usage()
{
    ignore_result(write(STDOUT_FILENO, usage_head.data(), usage_head.size()));
    for (const option_row& row : options) {
        ignore_result(write(STDOUT_FILENO, row.usage.data(), row.usage.size()));
    }
    ignore_result(write(STDOUT_FILENO, usage_tail.data(), usage_tail.size()));
}

// The row a word names: a short option's letter, or a long option's name
// up to '=' or the end. nullptr for none.
const option_row* find_short(char name)
{
    for (const option_row& row : options) {
        if (row.short_name == name) {
            return &row;
        }
    }
    return nullptr;
}

const option_row* find_long(std::string_view name)
{
    for (const option_row& row : options) {
        if (row.long_name == name) {
            return &row;
        }
    }
    return nullptr;
}

// Takes one option into `asked`, with its value (nullptr for none). False
// after a refusal, which it reports, or the usage, which it shows.
bool take_option(request& asked, const option_row& row, const char* value)
{
    switch (row.id) {
    case option_id::escape: {
        const int key = escape_key_of(value);
        if (value[0] == '\0') {
            log_error("The escape key is empty: it is one character, or ^ and one (^] ^x)");
            asked.exit_status = EXIT_FAILURE;
            return false;
        }
        if (key < 0) {
            log_error("Escape key %s is not one character, nor ^ and one (^] ^x)", value);
            asked.exit_status = EXIT_FAILURE;
            return false;
        }
        asked.escape_key = static_cast<unsigned char>(key);
        return true;
    }
    case option_id::reconnect:
        asked.reconnect = true;
        return true;
    case option_id::help:
        show_usage();
        asked.exit_status = EXIT_SUCCESS;
        return false;
    }
    return false;
}

// A refusal of `option`: says why, and where the usage is.
int refuse(std::string_view option, const char* why, const char* program)
{
    log_error("Option %.*s %s (%s -h shows the usage)", static_cast<int>(option.size()), option.data(), why, program);
    return EXIT_FAILURE;
}

// Reads the option word at `at` (a long one, or a cluster of short ones),
// with its value from the next word where it takes one. Returns the index
// of the next word, or -1 once `asked` holds an exit status.
int read_option(request& asked, int argc, char* argv[], int at)
{
    const std::string_view word = argv[at];
    const char* const next = at + 1 < argc ? argv[at + 1] : nullptr;
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2, word.find('=') - 2);
        const option_row* row = find_long(name);
        const char* value = name.size() + 2 < word.size() ? argv[at] + name.size() + 3 : nullptr;
        if (row == nullptr) {
            asked.exit_status = refuse(word.substr(0, name.size() + 2), "is unknown", argv[0]);
        } else if (!row->takes_value && value != nullptr) {
            asked.exit_status = refuse(word.substr(0, name.size() + 2), "takes no value", argv[0]);
        } else if (row->takes_value && value == nullptr && next == nullptr) {
            asked.exit_status = refuse(word, "needs a value", argv[0]);
        } else if (take_option(asked, *row, row->takes_value && value == nullptr ? next : value)) {
            return at + (row->takes_value && value == nullptr ? 2 : 1);
        }
        return -1;
    }
    for (std::size_t letter = 1; letter < word.size(); ++letter) {
        const option_row* row = find_short(word[letter]);
        const std::array<char, 3> option{'-', word[letter], '\0'};
        if (row == nullptr) {
            asked.exit_status = refuse(option.data(), "is unknown", argv[0]);
            return -1;
        }
        if (row->takes_value && letter + 1 == word.size() && next == nullptr) {
            asked.exit_status = refuse(option.data(), "needs a value", argv[0]);
            return -1;
        }
        const char* value = letter + 1 < word.size() ? argv[at] + letter + 1 : next;
        if (!take_option(asked, *row, row->takes_value ? value : nullptr)) {
            return -1;
        }
        if (row->takes_value) {
            return at + (letter + 1 < word.size() ? 1 : 2);
        }
    }
    return at + 1;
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
        at = read_option(asked, argc, argv, at);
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
