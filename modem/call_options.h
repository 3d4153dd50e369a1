// cellctl3's options, one table, parsed in one place: before the command
// number, in the usual form (short and long, a value in the next word or
// joined: "-t5", "--timeout=5"; flags grouped: "-ao -"; "--" ends them).
//
//   -o, --output FILE      the reply to FILE instead of the reply file;
//                          "-": to standard output, no reply file touched
//   -a, --all              the whole answer, through its final result code
//   -p, --port PORT        the modem's command port for this call
//   -t, --timeout SECONDS  the reply timeout, whole seconds from 1
//   -h, --help             the usage
//
// Nothing is touched while they are read: a refused one ends the program
// with the usage error's status, the option and why named.
//
//   parse_call(argc, argv)  the call the options make of the build's
//                           defaults, where the operands start, or why not
#pragma once

#include "exchange.h"

struct parsed_call {
    exchange_call call;
    int operands = 0;              // argv index of the command number
    bool help = false;
    const char* refused = nullptr;  // the word refused, with `why`
    const char* value = "";         // and its value, where it is the next word
    const char* why = nullptr;
};

[[nodiscard]] parsed_call parse_call(int argc, char* argv[]);
