// The modem's command port for one exchange, and the signals that may end
// the exchange while the port is its.
//
// The port is claimed as util.h's open_device has it, waiting for another
// program as long as for a silent modem (the reply timeout), without
// opening it meanwhile. Its echo goes off as soon as it is ours (the
// modem's words must never go back to it), and stays off. While the
// exchange has it, the line is set the way the framing needs it, whatever
// another program left there: bytes as they come (the text prompt "> " has
// no line end), CR read as a line feed and nothing else translated,
// stripped or taken for flow control or a signal, and the command line
// sent as given. When the exchange gives it back, the rest of its settings
// are as found. While the port is ours, no other program but root's may
// open it (keep_others_out).
//
// Signals: until the port is ours an ending signal ends the program at once
// (nothing is set on the port yet). From then on the ending signals are
// caught and held back, and let in only while the exchange waits for the
// modem (read_byte): a caught one ends the exchange there, the exchange
// gives the port back and stores what it has, and end_by_caught_signal()
// then ends the program by that signal, so its status says so.
//
//   claim_modem_port(path, wait_ms)
//                             the port's descriptor, or the exit status
//   modem_port                the claimed port: bytes as they come while it
//                             lives; release() gives it back as found
//   catch_ending_signals()    from now on an ending signal ends the exchange
//   end_by_caught_signal()    ends the program by the signal caught, if any
//   read_byte(port, by)       the next byte by the deadline, or -errno
//                             (-ETIMEDOUT, -EIO at a hang-up, -EINTR for a
//                             caught signal)
//   send_to_modem(port, bytes, by)  every byte by the deadline (write_all.h)
#pragma once

#include <string_view>
#include <termios.h>

#include "monotonic_clock.h"
#include "unique_fd.h"

// The port's descriptor, or (descriptor -1) the exit status of why there is
// none, reported on standard error.
struct claimed_port {
    int fd = -1;
    int status = 0;
};
[[nodiscard]] claimed_port claim_modem_port(const char* path, int wait_ms);

class modem_port {
public:
    explicit modem_port(int fd) noexcept;
    ~modem_port() { release(); }
    modem_port(const modem_port&) = delete;
    modem_port& operator=(const modem_port&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    // Gives the port back: its settings as found (canonical input), open
    // to others again (let_others_in), closed, our lock file gone
    // (uucp_lock.h).
    // Every way out of an exchange comes through here, a caught signal's
    // included.
    void release() noexcept;

private:
    unique_fd fd_;
    termios found_{};
    bool changed_ = false;
};

void catch_ending_signals();
void end_by_caught_signal();

[[nodiscard]] int read_byte(int port, const deadline& by);

// Returns 0, ETIMEDOUT or the system error code. (One copy of the loop in
// the program: the tool's size counts.)
[[nodiscard, gnu::noinline]] int send_to_modem(int port, std::string_view bytes, const deadline& by);
