// varo_linkterm's command line: what the session is asked for.
//
//   varo_linkterm [-r] [-e KEY] [--] [device [speed]]
//
// Read as getopt reads a command line: options before the operands, each
// in a short and a long form (-e KEY, -eKEY, --escape KEY, --escape=KEY;
// short ones without a value may share one word, -rh), "--" ends them, and
// a word that starts with '-' after them is an operand. The options are one
// table (options.cpp), which the usage is written from. Every refusal says
// why and comes before the device is opened.
//
//   read_arguments(argc, argv)  the session asked for, or an exit status at
//                               once: 0 after the usage, 1 after a refusal
//   escape_key_of(text)         KEY as -e takes it: one character, or a
//                               control key in caret notation (^] ^x ^X
//                               ^? for DEL); the key's byte, or -1
//   key_name(key)               the key as a terminal shows it: %, ^]
//   report_refused_speed(asked)  after a failed open: a speed the port
//                               opener does not support, named with the
//                               speeds that work
#pragma once

#include <array>
#include <string_view>

struct request {
    const char* device = "/dev/ttyUSB0";
    const char* speed_text = nullptr;  // as given; nullptr: the default
    int speed = 115200;
    unsigned char escape_key = '%';
    bool reconnect = false;
    int exit_status = -1;  // -1: run the session
};

[[nodiscard]] request read_arguments(int argc, char* argv[]);

constexpr int escape_key_of(std::string_view text)
{
    if (text.size() == 1) {
        return static_cast<unsigned char>(text[0]);
    }
    if (text.size() != 2 || text[0] != '^') {
        return -1;
    }
    const char key = text[1] >= 'a' && text[1] <= 'z' ? static_cast<char>(text[1] - 'a' + 'A') : text[1];
    if (key == '?') {
        return 0x7f;
    }
    return key >= '@' && key <= '_' ? key - '@' : -1;
}

static_assert(escape_key_of("~") == '~' && escape_key_of("^") == '^' && escape_key_of("^]") == 0x1d);
static_assert(escape_key_of("^x") == 0x18 && escape_key_of("^X") == 0x18 && escape_key_of("^?") == 0x7f);
static_assert(escape_key_of("") == -1 && escape_key_of("ab") == -1 && escape_key_of("^1") == -1);
constexpr std::array<char, 3> key_name(unsigned char key)
{
    if (key < 0x20 || key == 0x7f) {
        return {'^', key == 0x7f ? '?' : static_cast<char>(key + '@'), '\0'};
    }
    return {static_cast<char>(key), '\0', '\0'};
}

static_assert(key_name(0x1d)[1] == ']' && key_name('%')[0] == '%' && key_name(0x7f)[1] == '?');

void report_refused_speed(const request& asked);
