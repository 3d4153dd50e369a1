// The simulator's command line, parsed and checked; nothing is opened here.
//
//   modem_sim [--link PATH | --connect SOCKET | --device TTY] [--echo-off]
//             [--report TEXT [--every MS]] [--before-reply TEXT]
//             [--registration-every MS] [--prompt BYTES]
//             [--silent] [--delay MS [--delay-only LINE]] [--hang-up-after N]
//             [--raw BYTES] [--log PATH]
//
// The line (one at the most; a pty of its own by default):
//   --link PATH         make PATH a symbolic link to the pty's slave side
//   --connect SOCKET    a Unix stream socket at SOCKET instead of a pty (an
//                       emulator's serial adapter, say)
//   --device TTY        the terminal device TTY instead of a pty (the
//                       device side of a USB gadget's serial function, say)
// A real modem's ways:
//   --echo-off          start as after ATE0
//   --report TEXT       send "\r\nTEXT\r\n" every --every MS milliseconds
//                       (default 1000) while the port is open
//   --before-reply TEXT send "\r\nTEXT\r\n" between each command's echo
//                       and its reply, where a report can fall
//   --registration-every MS
//                       while AT+CREG=1 or =2 has registration reports on,
//                       send one every MS milliseconds (by default none:
//                       the registration never changes)
//   --prompt BYTES      ask for an SMS text with BYTES (C escapes as for
//                       --raw) instead of "\r\n> "; ">\r\n" is another
//                       module's way
// Test knobs:
//   --silent            never answer, not even the echo
//   --delay MS          answer MS milliseconds after the echo, reading
//                       nothing meanwhile (the next line is heard after
//                       the answer)
//   --delay-only LINE   delay only the command line LINE (as received),
//                       answering the others at once
//   --hang-up-after N   hang up (close the line) once N bytes have been sent
//                       and have had a moment (0.2 s) to arrive
//   --raw BYTES         answer every command line with exactly BYTES
//                       instead of echo and reply, with the C escapes
//                       \r, \n, \t, \0, \xNN and a doubled backslash
//   --log PATH          append every command line received to PATH, one
//                       per line, as it arrived (before it is answered);
//                       an SMS text as it arrived, then <Ctrl-Z> or <ESC>
//
//   parse_options(argc, argv, out)   false for a command line to refuse
//   print_usage()                    the synopsis, on standard error
#pragma once

#include "modem.h"

struct options {
    const char* link = nullptr;
    const char* connect = nullptr;
    const char* device = nullptr;
    const char* report = nullptr;
    long report_every_ms = 1000;
    long registration_every_ms = 0;  // 0: no registration reports
    const char* log = nullptr;
    modem_settings modem;
};

[[nodiscard]] bool parse_options(int argc, char* argv[], options& out);
void print_usage();
