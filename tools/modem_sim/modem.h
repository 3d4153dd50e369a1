// The simulated modem itself: what it makes of the bytes it hears and what
// it sends back on its line.
//
// Every byte heard is input, as on a real modem: it is echoed as it comes
// (ATE1, the default; ATE0 stops it), a command line ends at a carriage
// return, and the reply comes as "\r\n<reply>\r\n\r\nOK\r\n", or as
// "\r\nERROR\r\n" for a command it does not know. A line that does not
// start with "AT" is ignored. So a port that sends the modem's words back
// to it makes it answer them again: the simulator hides nothing a real
// modem would not.
//
//   modem m(port, settings, log)   answers on `port`, which it closes to
//                                  hang up; logs command lines to `log`
//   m.receive(bytes)               takes what came from the line
//   m.send_unprompted(text)        sends "\r\nTEXT\r\n", as a report
//   m.forget_partial_line()        drops a command line half received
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
    long hang_up_after = -1;               // bytes sent; -1 for never
    const char* before_reply = nullptr;    // a line sent before each reply
    bool raw_given = false;                // answer every line with `raw`
    byte_string<raw_capacity> raw;
};

class modem {
public:
    modem(unique_fd& port, const modem_settings& settings, int log) noexcept
        : port_(port), settings_(settings), log_(log), echo_(!settings.echo_off)
    {
    }

    void receive(std::string_view bytes);
    void send_unprompted(std::string_view text);
    void forget_partial_line() { line_.clear(); }
    [[nodiscard]] bool hung_up() const { return !port_.valid(); }

private:
    void end_line();
    void answer(std::string_view command);
    void send(std::string_view bytes);

    unique_fd& port_;
    const modem_settings& settings_;
    int log_;
    bool echo_;
    long sent_ = 0;                        // bytes sent so far
    byte_string<line_capacity> line_;      // the command line being received
};
