// modem_sim: a simulated 3G modem command port on a pty.
//
//   modem_sim [--link PATH | --connect SOCKET | --device TTY] [--echo-off]
//             [--report TEXT [--every MS]] [--before-reply TEXT]
//             [--silent] [--delay MS] [--hang-up-after N] [--raw BYTES]
//             [--log PATH]
//
// Prints the path of the pty's slave side on standard output (and makes
// PATH a symbolic link to it), then answers command lines there the way a
// modem's command port does: every byte it receives is input, as on a real
// modem. It is echoed as it comes (ATE1, the default; ATE0 stops it), a
// line ends with a carriage return, and the reply to it comes as
// "\r\n<reply>\r\n\r\nOK\r\n", or "\r\nERROR\r\n" for a command it does not
// know. A line that does not start with "AT" is ignored, as a modem does.
// So a port that sends the modem's words back to it makes it answer them
// again: the simulator hides nothing a real modem would not.
//
// A real modem also speaks unprompted on its command port: signal reports,
// RING, registration changes. And its echo may be off when a program first
// talks to it, as any program may have sent ATE0 before.
//   --echo-off          start as after ATE0
//   --report TEXT       send "\r\nTEXT\r\n" every --every MS milliseconds
//                       (default 1000) while the port is open
//   --before-reply TEXT send "\r\nTEXT\r\n" between each command's echo
//                       and its reply, where a report can fall
//
// With --connect the line is a Unix stream socket at SOCKET (an emulator's
// serial adapter, say) instead of a pty; the socket's end is a hang-up.
// With --device the line is the terminal device TTY (the device side of a
// USB gadget's serial function, say), made raw with echo off first: it
// starts with the kernel's defaults, which would echo and translate what
// the modem hears. Its hang-up ends the simulator too.
//
// Test knobs:
//   --silent            never answer, not even the echo
//   --delay MS          answer MS milliseconds after the echo
//   --hang-up-after N   hang up (close the pty) once N bytes have been sent
//                       and have had a moment (0.2 s) to arrive
//   --raw BYTES         answer every command line with exactly BYTES
//                       instead of echo and reply, with the C escapes
//                       \r, \n, \t, \0, \xNN and a doubled backslash
//   --log PATH          append every command line received to PATH, one
//                       per line, as it arrived (before it is answered)
//
// Ends on SIGINT or SIGTERM (removing the link) or after a hang-up.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "ignore_result.h"
#include "unique_fd.h"

namespace {

constexpr std::size_t line_capacity = 512;
constexpr std::size_t raw_capacity = 4096;
constexpr long hang_up_grace_ms = 200;

volatile sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal_number*/)
{
    stop_requested = 1;
}

struct options {
    const char* link = nullptr;
    const char* connect = nullptr;
    const char* device = nullptr;
    bool silent = false;
    long delay_ms = 0;
    long hang_up_after = -1;
    std::array<char, raw_capacity> raw{};
    std::size_t raw_length = 0;
    bool raw_given = false;
    int log = -1;
    bool echo_off = false;
    const char* report = nullptr;
    long report_every_ms = 1000;
    const char* before_reply = nullptr;
};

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
    void clear() { length = 0; }
};

struct modem {
    int master = -1;
    const options* knobs = nullptr;
    bool echo = true;                          // ATE1
    long sent = 0;                             // bytes sent so far
    bool hung_up = false;
    byte_string<line_capacity> line;           // the command line being received
};

// Decodes C escapes in `text` into `out`; false if it does not fit or an
// escape is malformed.
bool decode_escapes(const char* text, std::array<char, raw_capacity>& out, std::size_t& length)
{
    length = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\\') {
            ++p;
            switch (*p) {
            case 'r': c = '\r'; break;
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case '0': c = '\0'; break;
            case '\\': c = '\\'; break;
            case 'x': {
                std::array<char, 3> hex{};
                if (std::strlen(p + 1) < 2) {
                    return false;
                }
                std::memcpy(hex.data(), p + 1, 2);
                char* end = nullptr;
                c = static_cast<char>(std::strtol(hex.data(), &end, 16));
                if (end != hex.data() + 2) {
                    return false;
                }
                p += 2;
                break;
            }
            default: return false;
            }
        }
        if (length == out.size()) {
            return false;
        }
        out[length++] = c;
    }
    return true;
}

void pause_ms(long ms)
{
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && stop_requested == 0) {
    }
}

long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void hang_up(modem& m)
{
    close(m.master);
    m.master = -1;
    m.hung_up = true;
}

// Sends `bytes` to the port, hanging up once the byte budget is spent.
void send(modem& m, std::string_view bytes)
{
    if (m.hung_up || bytes.empty()) {
        return;
    }
    if (m.knobs->hang_up_after >= 0 && m.sent + static_cast<long>(bytes.size()) >= m.knobs->hang_up_after) {
        bytes = bytes.substr(0, static_cast<std::size_t>(m.knobs->hang_up_after - m.sent));
        ignore_result(write(m.master, bytes.data(), bytes.size()));
        // A hang-up throws away what the port has not delivered yet: give
        // the bytes sent a moment to arrive, as they would have on a line.
        pause_ms(hang_up_grace_ms);
        hang_up(m);
        return;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t done = write(m.master, rest.data(), rest.size());
        if (done < 0) {
            if (errno == EAGAIN) {
                pollfd out{m.master, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(done));
    }
    m.sent += static_cast<long>(bytes.size());
}

// A line the modem sends on its own, framed as its replies are.
void send_unprompted(modem& m, std::string_view text)
{
    byte_string<line_capacity> line;
    line.append("\r\n");
    line.append(text);
    line.append("\r\n");
    send(m, line.view());
}

bool starts_with_at(std::string_view text)
{
    return text.size() >= 2 && (text[0] == 'A' || text[0] == 'a') && (text[1] == 'T' || text[1] == 't');
}

bool same_command(std::string_view text, std::string_view command)
{
    if (text.size() != command.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char a = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
        if (a != command[i]) {
            return false;
        }
    }
    return true;
}

struct reply_row {
    std::string_view command;
    std::string_view reply;  // empty: OK alone
};

constexpr std::array<reply_row, 10> replies{{
    {"AT", ""},
    {"ATI", "Simulated 3G modem\r\nRevision: SIM-1.0"},
    {"AT+CGMI", "SIMULATOR"},
    {"AT+CGMM", "SIM-3G"},
    {"AT+CSQ", "+CSQ: 20,99"},
    {"AT+CGSN", "356938035643809"},
    {"AT+CIMI", "001010123456789"},
    {"AT+COPS?", "+COPS: 0,0,\"Test Network\",2"},
    {"AT+CREG?", "+CREG: 0,1"},
    {"AT+CPIN?", "+CPIN: READY"},
}};

void answer(modem& m, std::string_view command)
{
    if (m.knobs->silent) {
        return;
    }
    if (m.knobs->raw_given) {
        pause_ms(m.knobs->delay_ms);
        send(m, {m.knobs->raw.data(), m.knobs->raw_length});
        return;
    }
    pause_ms(m.knobs->delay_ms);
    if (m.knobs->before_reply != nullptr) {
        send_unprompted(m, m.knobs->before_reply);
    }
    if (same_command(command, "ATE0") || same_command(command, "ATE1")) {
        m.echo = command[3] == '1';
        send(m, "\r\nOK\r\n");
        return;
    }
    for (const reply_row& row : replies) {
        if (same_command(command, row.command)) {
            byte_string<line_capacity> text;
            if (!row.reply.empty()) {
                text.append("\r\n");
                text.append(row.reply);
                text.append("\r\n");
            }
            text.append("\r\nOK\r\n");
            send(m, text.view());
            return;
        }
    }
    send(m, "\r\nERROR\r\n");
}

// Takes what came from the port: echoes it as it comes (ATE1), and answers
// each command line at its carriage return.
void receive(modem& m, std::string_view bytes)
{
    const bool echoing = m.echo && !m.knobs->silent && !m.knobs->raw_given;
    byte_string<1024> echoed;  // a read chunk at the most
    for (const char c : bytes) {
        if (echoing) {
            echoed.append(c);
        }
        if (c == '\r') {
            send(m, echoed.view());
            echoed.clear();
            std::string_view text = m.line.view();
            while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) {
                text.remove_prefix(1);
            }
            if (m.knobs->log >= 0) {
                byte_string<line_capacity + 1> entry;
                entry.append(m.line.view());
                entry.append('\n');
                ignore_result(write(m.knobs->log, entry.bytes.data(), entry.length));
            }
            if (starts_with_at(text)) {
                answer(m, text);
            }
            m.line.clear();
            if (m.hung_up) {
                return;
            }
        }
        else if (c != '\n') {
            m.line.append(c);
        }
    }
    send(m, echoed.view());
}

void usage()
{
    std::fputs("usage: modem_sim [--link PATH | --connect SOCKET | --device TTY] [--echo-off] [--report TEXT [--every MS]]\n"
               "                 [--before-reply TEXT] [--silent] [--delay MS] [--hang-up-after N]\n"
               "                 [--raw BYTES] [--log PATH]\n",
               stderr);
}

bool parse_number(const char* text, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0;
}

bool parse_options(int argc, char* argv[], options& knobs)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        const char* const value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (name == "--silent") {
            knobs.silent = true;
            continue;
        }
        if (name == "--echo-off") {
            knobs.echo_off = true;
            continue;
        }
        if (value == nullptr) {
            return false;
        }
        ++i;
        if (name == "--link") {
            knobs.link = value;
        }
        else if (name == "--connect") {
            knobs.connect = value;
        }
        else if (name == "--device") {
            knobs.device = value;
        }
        else if (name == "--report") {
            knobs.report = value;
        }
        else if (name == "--every") {
            if (!parse_number(value, knobs.report_every_ms) || knobs.report_every_ms == 0) {
                return false;
            }
        }
        else if (name == "--before-reply") {
            knobs.before_reply = value;
        }
        else if (name == "--delay") {
            if (!parse_number(value, knobs.delay_ms)) {
                return false;
            }
        }
        else if (name == "--hang-up-after") {
            if (!parse_number(value, knobs.hang_up_after)) {
                return false;
            }
        }
        else if (name == "--log") {
            knobs.log = open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (knobs.log < 0) {
                std::fprintf(stderr, "modem_sim: cannot open %s: %s\n", value, std::strerror(errno));
                return false;
            }
        }
        else if (name == "--raw") {
            if (!decode_escapes(value, knobs.raw, knobs.raw_length)) {
                return false;
            }
            knobs.raw_given = true;
        }
        else {
            return false;
        }
    }
    return (knobs.link != nullptr) + (knobs.connect != nullptr) + (knobs.device != nullptr) <= 1;
}

// Points `link` at `target`, replacing an earlier link but nothing else.
bool make_link(const char* link, const char* target)
{
    struct stat existing{};
    if (lstat(link, &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "modem_sim: %s exists and is not a link\n", link);
            return false;
        }
        unlink(link);
    }
    if (symlink(target, link) != 0) {
        std::fprintf(stderr, "modem_sim: cannot link %s: %s\n", link, std::strerror(errno));
        return false;
    }
    return true;
}

// A serial port drops what nobody read when its last user closes it; a pty
// keeps it for the next one. Drop it, so that a reply left unread by one
// user never reaches the next.
void forget_unread_input(const char* slave)
{
    const unique_fd port(open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (port.valid()) {
        tcflush(port.get(), TCIFLUSH);
    }
}

// A Unix stream socket connected to `path`, or -1.
int connect_to(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    unique_fd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid() ||
        connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return socket_fd.release();
}

// The terminal device at `path`, raw, echo off, modem lines ignored, or -1.
int open_terminal_line(const char* path)
{
    unique_fd line(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!line.valid() || tcgetattr(line.get(), &settings) != 0) {
        return -1;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL;
    if (tcsetattr(line.get(), TCSANOW, &settings) != 0) {
        return -1;
    }
    return line.release();
}

}  // namespace

int main(int argc, char* argv[])
{
    options knobs;
    if (!parse_options(argc, argv, knobs)) {
        usage();
        return 1;
    }
    int master = -1;
    const char* slave = nullptr;
    if (knobs.connect != nullptr) {
        master = connect_to(knobs.connect);
        if (master < 0) {
            std::fprintf(stderr, "modem_sim: cannot connect to %s: %s\n", knobs.connect, std::strerror(errno));
            return 1;
        }
        std::printf("%s\n", knobs.connect);
    }
    else if (knobs.device != nullptr) {
        master = open_terminal_line(knobs.device);
        if (master < 0) {
            std::fprintf(stderr, "modem_sim: cannot use %s: %s\n", knobs.device, std::strerror(errno));
            return 1;
        }
        std::printf("%s\n", knobs.device);
    }
    else {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            std::fprintf(stderr, "modem_sim: cannot open a pty: %s\n", std::strerror(errno));
            return 1;
        }
        slave = ptsname(master);
        if (knobs.link != nullptr && !make_link(knobs.link, slave)) {
            return 1;
        }
        std::printf("%s\n", slave);
    }
    std::fflush(stdout);

    struct sigaction action{};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    modem m;
    m.master = master;
    m.knobs = &knobs;
    m.echo = !knobs.echo_off;
    bool port_was_open = true;
    long next_report_ms = now_ms() + knobs.report_every_ms;
    while (stop_requested == 0 && !m.hung_up) {
        if (knobs.report != nullptr && now_ms() >= next_report_ms) {
            // On a pty, as on a serial line, nothing goes out while nobody
            // has the port open. A socket or a device line cannot tell:
            // there the reports go out all the time, and a USB modem's
            // driver keeps them for the next program that opens the port.
            if (port_was_open) {
                send_unprompted(m, knobs.report);
            }
            next_report_ms += knobs.report_every_ms;
            continue;
        }
        int wait_ms = 200;
        if (knobs.report != nullptr) {
            const long until_report = next_report_ms - now_ms();
            wait_ms = until_report < wait_ms ? static_cast<int>(until_report) : wait_ms;
        }
        pollfd ready{m.master, POLLIN, 0};
        const int polled = poll(&ready, 1, wait_ms < 0 ? 0 : wait_ms);
        if (polled <= 0) {
            port_was_open = polled == 0;
            continue;
        }
        if ((ready.revents & POLLIN) == 0 && slave == nullptr) {
            break;  // the socket's other end is gone
        }
        if ((ready.revents & POLLIN) == 0) {
            // Nobody has the port open: nothing to hear, nothing owed.
            if (port_was_open) {
                forget_unread_input(slave);
                m.line.clear();
                port_was_open = false;
            }
            pause_ms(20);
            continue;
        }
        port_was_open = true;
        std::array<char, 1024> chunk{};
        const ssize_t got = read(m.master, chunk.data(), chunk.size());
        if (got > 0) {
            receive(m, {chunk.data(), static_cast<std::size_t>(got)});
        }
        else if (got == 0 && slave == nullptr) {
            break;  // the socket's other end is gone
        }
    }
    if (knobs.link != nullptr) {
        unlink(knobs.link);
    }
    if (!m.hung_up) {
        close(m.master);
    }
    return 0;
}
