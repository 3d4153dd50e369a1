// The simulated modem itself: what it makes of the bytes it hears and what
// it sends back on its line.
//
// Every byte heard is input, as on a real modem: it is echoed as it comes
// (ATE1, the default; ATE0 stops it), and a command line ends at a carriage
// return. What comes before its "AT" is ignored, a line without one
// altogether. A line holds several commands, as V.250 has them: basic
// commands run together ("E0V1", "S7=5", "S7?", "&F", "Z", "I"), extended
// ones after them, parted by ';' ("ATE0+CMEE=1;+CREG?"); blanks are ignored
// and case does not matter (outside quoted strings). Each command's
// information lines come in order ("\r\n<line>\r\n"), then one final
// "\r\nOK\r\n"; a command it does not know ends the line with
// "\r\nERROR\r\n". So a port that sends the modem's words back to it makes
// it answer them again: the simulator hides nothing a real modem would not.
//
// Registration reports: AT+CREG=1 switches on "+CREG: <stat>" reports,
// AT+CREG=2 "+CREG: <stat>,<lac>,<ci>"; AT+CREG? answers with the mode
// first ("+CREG: 2,1,<lac>,<ci>"). Reports go out at a pace the simulator
// is given (registration_report()).
//
// SMS text entry: AT+CMGS="<number>" (the line's last command) answers with
// the prompt "\r\n> " and takes what follows as the message's text (a
// carriage return gives a new prompt), up to Ctrl-Z, which sends it
// ("+CMGS: <mr>", OK), or ESC, which cancels it (OK, nothing sent).
// Neither is echoed.
//
// Unprompted lines wait while a command line or a text is half received,
// as a real modem holds its reports (idle()). While it answers a command it
// reads nothing: a line sent meanwhile is heard, echoed and answered after
// that answer, as on a real modem that is slow over a command.
//
//   modem m(port, settings, log)   answers on `port`, which it closes to
//                                  hang up; logs command lines to `log`
//   m.receive(bytes)               takes what came from the line
//   m.send_unprompted(text)        sends "\r\nTEXT\r\n", as a report
//   m.registration_report()        the report registration reports are on
//                                  for, or "" when they are off
//   m.idle()                       no command line or text half received
//   m.forget_partial_line()        drops a command line half received
//   m.hold_while_nobody_there()    a pty: what the modem says while nobody
//                                  has the port open is kept (as a USB
//                                  modem's device keeps it) ...
//   m.deliver_held()               ... and sent once somebody has it
//   m.hung_up()
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "unique_fd.h"

// Set on SIGINT and SIGTERM: a pause of the modem's ends at once, and the
// simulator after it.
extern volatile sig_atomic_t stop_requested;

// A bounded byte string; what does not fit is dropped.
template <std::size_t capacity>
struct byte_string {
    std::array<char, capacity> bytes{};
    std::size_t length = 0;

    void append(std::string_view text)
    {
        const std::size_t room = capacity - length;
        const std::size_t taken = text.size() < room ? text.size() : room;
        std::memcpy(bytes.data() + length, text.data(), taken);
        length += taken;
    }
    void append(char c) { append(std::string_view(&c, 1)); }
    [[nodiscard]] std::string_view view() const { return {bytes.data(), length}; }
    [[nodiscard]] bool full() const { return length == capacity; }
    void clear() { length = 0; }
};

constexpr std::size_t line_capacity = 512;
constexpr std::size_t raw_capacity = 4096;

// How this modem departs from a well-behaved one (test knobs).
struct modem_settings {
    bool echo_off = false;                 // start as after ATE0
    bool silent = false;                   // never answer, not even the echo
    long delay_ms = 0;                     // between the echo and the answer
    const char* delay_only = nullptr;      // the one command line delayed
    long hang_up_after = -1;               // bytes sent; -1 for never
    const char* before_reply = nullptr;    // a line sent before each reply
    bool raw_given = false;                // answer every line with `raw`
    byte_string<raw_capacity> raw;
    byte_string<raw_capacity> prompt;      // what asks for an SMS text
};

// A command of a command line, as the modem runs it; the state it changes.
struct modem_state {
    bool echo = true;
    int registration_mode = 0;             // AT+CREG=<n>
    int message_reference = 0;             // of the last SMS sent
    std::array<int, 13> s_registers{};     // S0..S12
};

class modem {
public:
    modem(unique_fd& port, const modem_settings& settings, int log) noexcept;

    void receive(std::string_view bytes);
    void send_unprompted(std::string_view text);
    [[nodiscard]] byte_string<64> registration_report() const;
    [[nodiscard]] bool idle() const { return line_.length == 0 && !in_text_; }
    void forget_partial_line()
    {
        line_.clear();
        in_text_ = false;
    }
    [[nodiscard]] bool hung_up() const { return !port_.valid(); }
    void hold_while_nobody_there() { hold_ = true; }
    [[nodiscard]] bool holding() const { return held_.length != 0; }
    void deliver_held();

private:
    void take_text(char c, byte_string<1024>& echoed);
    void end_text(std::string_view how, std::string_view answer);
    void end_line();
    void answer(std::string_view command, bool delayed);
    void send(std::string_view bytes);
    void log(std::string_view entry);

    unique_fd& port_;
    const modem_settings& settings_;
    int log_;
    modem_state state_;
    long sent_ = 0;                        // bytes sent so far
    bool hold_ = false;                    // hold_while_nobody_there()
    byte_string<raw_capacity> held_;       // said while nobody was there
    byte_string<line_capacity> line_;      // the command line being received
    bool in_text_ = false;                 // taking an SMS text
};
