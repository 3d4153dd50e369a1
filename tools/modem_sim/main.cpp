// modem_sim: a simulated 3G modem's command port, for the tests, the bench,
// the board and tools/try_modem.sh: cellctl3 and varo_linkterm meet there
// what they meet on a real modem, with no modem at hand.
//
// Principles of operation:
// - It opens its line (a pty of its own, or the socket or terminal device
//   it is given: line.h), prints the line's path on standard output (for a
//   pty, the slave side, which --link also names) and serves it.
// - Every byte it receives is input, as on a real modem: it echoes while
//   echo is on and answers each command line (modem.h).
// - A real modem also speaks unprompted (signal reports, RING): --report
//   sends a report at a steady pace while the port is open, and so does
//   --registration-every once AT+CREG has switched registration reports on. On a pty, as on
//   a serial port, nothing goes out while nobody has the port open, and
//   what its last user left unread is dropped; an answer that comes while
//   nobody has it open (a command its sender gave up on) waits for the
//   next user, as a USB modem's device keeps it.
// - It ends on SIGINT or SIGTERM (removing the link) or after a hang-up:
//   its own (--hang-up-after), the end of a socket or a device's hang-up.
// The units: options.h (the command line, every option explained), line.h
// (opening the line), modem.h (what the modem says); this file serves.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "line.h"
#include "modem.h"
#include "monotonic_clock.h"
#include "options.h"

volatile sig_atomic_t stop_requested = 0;

namespace {

constexpr int longest_wait_ms = 200;
constexpr int nobody_there_pause_ms = 20;
constexpr std::int64_t ns_per_ms = 1'000'000;

extern "C" void request_stop(int /*signal_number*/)
{
    stop_requested = 1;
}

void catch_signals()
{
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The file --log appends command lines to; no descriptor for no --log or
// (after saying why) for a file that cannot be opened.
unique_fd open_log(const char* path)
{
    if (path == nullptr) {
        return unique_fd();
    }
    unique_fd log(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid()) {
        std::fprintf(stderr, "modem_sim: cannot open %s: %s\n", path, std::strerror(errno));
    }
    return log;
}

// Lines the modem sends at a steady pace, counted from the start.
struct pace {
    std::int64_t every_ns;  // 0: never
    std::int64_t next_ns;
};

pace pace_of(long every_ms)
{
    return {every_ms * ns_per_ms, monotonic_ns() + every_ms * ns_per_ms};
}

// The simulator at work on its line.
struct service {
    line& port;
    const options& knobs;
    modem sim;
    bool port_was_open;
    pace report;        // --report
    pace registration;  // --registration-every
};

// Whether a line of pace `p` is due; if so, the next is counted on.
bool take_due(pace& p)
{
    if (p.every_ns == 0 || monotonic_ns() < p.next_ns) {
        return false;
    }
    p.next_ns += p.every_ns;
    return true;
}

// Sends the reports that are due; false if none was. A report waits while
// the modem is half-way through a command line or a text. A socket or a
// device line cannot tell whether anyone listens: there the reports go out
// all the time, and a USB modem's driver keeps them for the next program
// that opens the port.
bool report_due(service& s)
{
    if (!s.sim.idle()) {
        return false;
    }
    const bool report = take_due(s.report);
    if (report && s.port_was_open) {
        s.sim.send_unprompted(s.knobs.report);
    }
    const bool registration = take_due(s.registration);
    const byte_string<64> text = s.sim.registration_report();
    if (registration && s.port_was_open && text.length != 0) {
        s.sim.send_unprompted(text.view());
    }
    return report || registration;
}

// Until the next report is due, and never long, so that a stop is seen.
int listening_ms(const service& s)
{
    std::int64_t wait_ms = s.sim.holding() ? nobody_there_pause_ms : longest_wait_ms;
    if (!s.sim.idle()) {
        return static_cast<int>(wait_ms);  // reports wait for the line's end anyway
    }
    for (const pace& p : {s.report, s.registration}) {
        if (p.every_ns != 0) {
            const std::int64_t left_ns = p.next_ns - monotonic_ns();
            const std::int64_t left_ms = left_ns <= 0 ? 0 : (left_ns + ns_per_ms - 1) / ns_per_ms;
            wait_ms = left_ms < wait_ms ? left_ms : wait_ms;
        }
    }
    return static_cast<int>(wait_ms);
}

// Nobody has the pty open: nothing to hear, and nothing owed to the next user.
void nobody_there(service& s)
{
    if (s.port_was_open) {
        forget_unread_input(s.port);
        s.sim.forget_partial_line();
        s.port_was_open = false;
    }
    poll(nullptr, 0, nobody_there_pause_ms);
}

// Listens to the line and takes what it brings; false once it has ended.
// A pty's master side reports a hang-up at once while nobody has the slave
// side open, so a wait that times out means somebody has it.
bool listen(service& s)
{
    pollfd ready{s.port.fd.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, listening_ms(s));
    if (polled <= 0) {
        s.port_was_open = polled == 0;
        if (s.port_was_open && s.sim.holding()) {
            s.sim.deliver_held();
        }
        return true;
    }
    if ((ready.revents & POLLIN) == 0) {
        if (s.port.kind != line_kind::pty) {
            return false;
        }
        nobody_there(s);
        return true;
    }
    s.port_was_open = true;
    if (s.sim.holding()) {
        s.sim.deliver_held();
    }
    std::array<char, 1024> chunk{};
    const ssize_t got = read(s.port.fd.get(), chunk.data(), chunk.size());
    if (got > 0) {
        s.sim.receive({chunk.data(), static_cast<std::size_t>(got)});
    }
    return got != 0 || s.port.kind == line_kind::pty;
}

void serve(line& port, const options& knobs, int log)
{
    service s{port, knobs, modem(port.fd, knobs.modem, log), true,
              pace_of(knobs.report == nullptr ? 0 : knobs.report_every_ms), pace_of(knobs.registration_every_ms)};
    if (port.kind == line_kind::pty) {
        s.sim.hold_while_nobody_there();
    }
    while (stop_requested == 0 && !s.sim.hung_up()) {
        if (!report_due(s) && !listen(s)) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    options knobs;
    if (!parse_options(argc, argv, knobs)) {
        print_usage();
        return 1;
    }
    const unique_fd log = open_log(knobs.log);
    if (knobs.log != nullptr && !log.valid()) {
        print_usage();
        return 1;
    }
    line port = open_line(knobs);
    if (!port.fd.valid()) {
        return 1;
    }
    std::printf("%s\n", port.path);
    std::fflush(stdout);
    catch_signals();
    serve(port, knobs, log.get());
    if (knobs.link != nullptr) {
        unlink(knobs.link);
    }
    return 0;
}
