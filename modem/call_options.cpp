// cellctl3's options (call_options.h).

#include "call_options.h"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

enum class option_id { output, all, port, timeout, help };

struct option_row {
    char short_name;
    std::string_view long_name;
    bool takes_value;
    option_id id;
};

constexpr std::array<option_row, 5> option_table{{
    {'o', "output", true, option_id::output},
    {'a', "all", false, option_id::all},
    {'p', "port", true, option_id::port},
    {'t', "timeout", true, option_id::timeout},
    {'h', "help", false, option_id::help},
}};

// The longest timeout whose milliseconds an int holds.
constexpr int max_timeout_s = INT_MAX / 1000;
static_assert(CELLCTL3_REPLY_TIMEOUT > 0 && CELLCTL3_REPLY_TIMEOUT <= max_timeout_s);

// Whole seconds from 1 in milliseconds, or 0 for anything else.
int timeout_ms_of(const char* text)
{
    long seconds = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || seconds > max_timeout_s) {
            return 0;
        }
        seconds = seconds * 10 + (*at - '0');
    }
    return seconds > max_timeout_s ? 0 : static_cast<int>(seconds) * 1000;
}

// Applies `row` with `value` (nullptr for a flag). Returns why it is
// refused, or nullptr.
const char* apply(parsed_call& parsed, const option_row& row, const char* value)
{
    exchange_call& call = parsed.call;
    if (value != nullptr && *value == '\0') {
        return "an empty value";
    }
    switch (row.id) {
    case option_id::output:
        call.reply = std::strcmp(value, "-") == 0 ? nullptr : value;
        return nullptr;
    case option_id::all:
        call.whole = true;
        return nullptr;
    case option_id::port:
        call.port = value;
        return nullptr;
    case option_id::timeout:
        call.timeout_ms = timeout_ms_of(value);
        return call.timeout_ms == 0 ? "not a whole number of seconds from 1" : nullptr;
    case option_id::help:
        parsed.help = true;
        return nullptr;
    }
    return nullptr;
}

// The row of the short option `name`, or else of the long one `long_name`.
const option_row* find_option(char name, std::string_view long_name = {})
{
    for (const option_row& row : option_table) {
        if (row.short_name == name || row.long_name == long_name) {
            return &row;
        }
    }
    return nullptr;
}

// The long option `word` ("--name" or "--name=value"), its value the next
// word where it takes one and has none joined. Returns why it is refused,
// or nullptr; `next` moves past a value taken from the next word.
const char* long_option(parsed_call& parsed, const char* word, const char* next, int& index)
{
    const char* const equals = std::strchr(word, '=');
    const std::string_view name(word + 2, equals != nullptr ? static_cast<std::size_t>(equals - word - 2)
                                                            : std::strlen(word + 2));
    const option_row* const row = find_option(0, name);
    if (row == nullptr) {
        return "unknown option";
    }
    if (!row->takes_value) {
        return equals != nullptr ? "takes no value" : apply(parsed, *row, nullptr);
    }
    const char* const value = equals != nullptr ? equals + 1 : next;
    if (value == nullptr) {
        return "needs a value";
    }
    index += equals != nullptr ? 0 : 1;
    return apply(parsed, *row, value);
}

// The short options grouped in `word` ("-a", "-ao FILE", "-t5").
const char* short_options(parsed_call& parsed, const char* word, const char* next, int& index)
{
    for (const char* at = word + 1; *at != '\0'; ++at) {
        const option_row* const row = find_option(*at);
        if (row == nullptr) {
            return "unknown option";
        }
        if (!row->takes_value) {
            apply(parsed, *row, nullptr);
            continue;
        }
        const char* const value = at[1] != '\0' ? at + 1 : next;
        if (value == nullptr) {
            return "needs a value";
        }
        index += at[1] != '\0' ? 0 : 1;
        return apply(parsed, *row, value);
    }
    return nullptr;
}

}  // namespace

parsed_call parse_call(int argc, char* argv[])
{
    parsed_call parsed;
    parsed.call = {.port = CELLCTL3_MODEM_PORT,
                   .reply = CELLCTL3_REPLY_FILE,
                   .reply_fd = STDOUT_FILENO,
                   .timeout_ms = CELLCTL3_REPLY_TIMEOUT * 1000};
    int index = 1;
    for (; index < argc && argv[index][0] == '-' && argv[index][1] != '\0'; ++index) {
        const char* const word = argv[index];
        if (std::strcmp(word, "--") == 0) {
            ++index;
            break;
        }
        const char* const next = index + 1 < argc ? argv[index + 1] : nullptr;
        const int at = index;
        const char* const why = word[1] == '-' ? long_option(parsed, word, next, index)
                                               : short_options(parsed, word, next, index);
        if (why != nullptr) {
            parsed.refused = argv[at];
            parsed.value = index > at ? argv[index] : "";
            parsed.why = why;
            return parsed;
        }
    }
    parsed.operands = index;
    return parsed;
}
