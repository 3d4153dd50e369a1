// cellctl3: one-shot modem control for scripts.
//
//   cellctl3 1 | 2          pass request 1 or 2 to the modem control driver
//   cellctl3 90 <command>   send one AT command line to the modem's command
//                           port and leave the reply line in the reply file
//
// Results are short texts on standard error and the exit status; the man
// page, cellctl3(1), lists every status. Log lines of the port opener go to
// standard output.
//
// The exchange: make sure the reply file can be replaced (else the command
// is not sent: its result would be lost), claim the modem port (waiting for
// another exchange, as long as for a silent modem), send the command line,
// frame the reply (reply_framing.h says which line it is), store it
// (reply_file.h), all within one deadline counted from sending, whatever the
// modem sends meanwhile. The reply file holds exactly what was captured of
// the reply to this command (empty when nothing): never a previous
// command's reply, never a line the modem sent unprompted.
//
// A command that makes the modem wait for a text (AT+CMGS: the prompt "> ")
// cannot be served: the text would need Ctrl-Z, which the command text may
// not hold. The exchange ends at the prompt and takes the modem out of
// text entry with ESC (which sends nothing), so that the next command line
// is a command again and not part of a message.
//
// The port keeps its own line processing, so the modem's "\r\n" framing
// reads as line feeds, but for canonical input while the exchange runs:
// the prompt "> " comes without a line end, and canonical input would hold
// it back for ever. Its echo goes off, and stays off: with echo on
// the port would send the modem's echo and reply back to it as a new
// command line, and a port keeps its settings from one open to the next, so
// what the modem sent while the port was closed, which arrives the moment
// it opens, would go back before any program could switch echo off.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ignore_result.h"
#include "monotonic_clock.h"
#include "reply_file.h"
#include "reply_framing.h"
#include "unique_fd.h"
#include "util.h"
#include "uucp_lock.h"
#include "write_all.h"

namespace {

using reply_framing::framed_reply;

constexpr const char* control_device = CELLCTL3_CONTROL_DEVICE;
constexpr const char* modem_port = CELLCTL3_MODEM_PORT;
constexpr const char* reply_file = CELLCTL3_REPLY_FILE;
constexpr int reply_timeout_ms = CELLCTL3_REPLY_TIMEOUT * 1000;
static_assert(CELLCTL3_REPLY_TIMEOUT > 0 && CELLCTL3_REPLY_TIMEOUT <= INT_MAX / 1000);

constexpr int modem_speed = 115200;
constexpr unsigned long request_argument = 0;  // a full-width 0 for the driver

constexpr int usage_error = 1;
constexpr int command_driver_first = 1;
constexpr int command_driver_last = 2;
constexpr int command_exchange = 90;

// A command line is the text, a carriage return and a NUL in a buffer of
// the reply's size, so the text may hold 254 bytes at most.
constexpr std::size_t max_command_length = reply_framing::buffer_size - 2;

// At the text prompt: the status, and ESC, which ends text entry without
// sending the message, and how long its answer may take.
constexpr int prompt_status = EOPNOTSUPP;
constexpr char escape = 0x1b;
constexpr int cancel_answer_ms = 2000;

constexpr std::string_view prompt_text =
    "cellctl3: the command wants a text (SMS) this tool cannot send; cancelled\n";
constexpr std::string_view open_error_text = "open error!\n";
constexpr std::string_view ok_text = "\n\n\t\t\t *** OK ***\n";
static_assert(open_error_text.size() == 12 && ok_text.size() == 17);

void write_text(std::string_view text)
{
    ignore_result(write_all(STDERR_FILENO, text));
}

// Passes request `number` to the driver. Returns the exit status.
int driver_request(int number)
{
    const unique_fd device(open(control_device, O_RDONLY));
    if (!device.valid()) {
        const int error = errno;
        write_text(open_error_text);
        return error;
    }
    // The plain number is the request code, as the driver defines it.
    if (ioctl(device.get(), static_cast<unsigned long>(number), request_argument) == -1) {
        const int error = errno;
        dprintf(STDERR_FILENO, "cellctl3: request %d failed: %s\n", number, std::strerror(error));
        return error;
    }
    write_text(ok_text);
    return EXIT_SUCCESS;
}

// One byte from the port (non-blocking) by the deadline, whoever else
// reads the port: a byte seen ready may be gone when we read. Returns the
// byte (0..255) or the negative system error code: -ETIMEDOUT when the
// deadline passed, -EIO when the port ended (hang-up).
int read_byte(int port, const deadline& by)
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = read(port, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got == 0) {
            return -EIO;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return -errno;
        }
        const int left = by.ms_left();
        if (left == 0) {
            return -ETIMEDOUT;
        }
        pollfd ready{port, POLLIN, 0};
        if (poll(&ready, 1, left) < 0 && errno != EINTR) {
            return -errno;
        }
    }
}

// Takes the modem out of text entry: ESC, then the modem's answer to it
// (its first line that is not blank: OK), read for a short while at the
// most, so that the next exchange finds the modem answering, and none of
// this answer. Returns 0 or the port's error code.
int cancel_text_entry(int port, deadline by)
{
    if (const int error = write_all(port, std::string_view(&escape, 1), by); error != 0) {
        return error;
    }
    const int left = by.ms_left();
    const deadline answer_by = deadline::after_ms(left < cancel_answer_ms ? left : cancel_answer_ms);
    bool in_line = false;
    for (;;) {
        const int got = read_byte(port, answer_by);
        if (got < 0) {
            return got == -ETIMEDOUT ? 0 : -got;
        }
        if (got == '\n' && in_line) {
            return 0;
        }
        in_line = got != '\n';
    }
}

// Bytes as they come while it lives (canonical input off, each read
// waiting for one byte); the settings as found back when it goes. All other
// processing (CR to LF above all) stays. (The C library's calls, which the
// port's opener links in already: the shared modes would cost this small
// tool more than they save.)
class bytes_as_they_come {
public:
    explicit bytes_as_they_come(int port) noexcept : port_(port)
    {
        if (tcgetattr(port, &found_) != 0) {
            return;
        }
        termios changed = found_;
        changed.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        changed.c_cc[VMIN] = 1;
        changed.c_cc[VTIME] = 0;
        held_ = tcsetattr(port, TCSANOW, &changed) == 0;
    }
    ~bytes_as_they_come()
    {
        if (held_) {
            tcsetattr(port_, TCSANOW, &found_);
        }
    }
    bytes_as_they_come(const bytes_as_they_come&) = delete;
    bytes_as_they_come& operator=(const bytes_as_they_come&) = delete;

private:
    int port_;
    termios found_{};
    bool held_ = false;
};

// Sends `command` and a carriage return as one line and frames the reply,
// within the reply timeout counted from sending.
framed_reply talk_to_modem(int port, std::string_view command)
{
    const int flags = fcntl(port, F_GETFL);
    if (flags < 0 || fcntl(port, F_SETFL, flags | O_NONBLOCK) < 0) {
        return {.error = errno};
    }
    const bytes_as_they_come as_they_come(port);
    // What the port holds now came before our command (the rest of the
    // exchange before ours, lines the modem sent while the port was
    // closed): it is no reply to it.
    tcflush(port, TCIFLUSH);
    reply_framing::line_buffer line{};
    command.copy(line.data(), command.size());
    line[command.size()] = '\r';
    const deadline by = deadline::after_ms(reply_timeout_ms);
    if (const int error = write_all(port, std::string_view(line.data(), command.size() + 1), by); error != 0) {
        return {.error = error};
    }
    auto from_port = [port, &by] { return read_byte(port, by); };
    framed_reply reply = reply_framing::frame_reply(from_port, command);
    if (reply.prompt) {
        reply.error = cancel_text_entry(port, by);
    }
    return reply;
}

// How an exchange ended: the reply (its error, 0 when it came), and what
// the error is about when it is not the port's own.
struct exchange {
    framed_reply reply;
    const char* what = "";
};

// The port is the exchange's: echo off (ECHO, and ECHONL, which would
// still send each line feed back) before anything else is set on it, so
// that nothing the modem sends from now on goes back to it. (The C
// library's calls, as for the byte mode above.)
int take_modem_port(int port)
{
    termios settings{};
    if (tcgetattr(port, &settings) == 0) {
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(port, TCSANOW, &settings);
    }
    return 0;
}

// Claims the modem port, opens it and talks to the modem.
exchange exchange_on_port(std::string_view command)
{
    constexpr port_claim claim{.wait_ms = reply_timeout_ms, .take = take_modem_port};
    const int fd = open_device(modem_port, modem_speed, claim);
    if (fd == device_busy) {
        return {{.error = errno}, "busy with another exchange: "};
    }
    if (fd < 0) {
        return {{.error = errno}};
    }
    const unique_fd port(fd);
    return {talk_to_modem(port.get(), command)};
}

// "cellctl3: <what failed>: <about>: <the system's reason>"
void report_failure(const char* failed, const char* about, int error)
{
    dprintf(STDERR_FILENO, "cellctl3: %s: %s%s\n", failed, about, std::strerror(error));
}

constexpr bool is_control_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// Sends `text` as one command line to the modem and stores its reply line
// in the reply file. Returns the exit status.
int exchange_at_command(std::string_view text)
{
    if (text.size() > max_command_length) {
        dprintf(STDERR_FILENO, "cellctl3: command text longer than %zu bytes\n", max_command_length);
        return usage_error;
    }
    // A carriage return or line feed would end the line early and start
    // another command; Ctrl-Z, ESC and the like mean something to a modem.
    if (std::find_if(text.begin(), text.end(), is_control_character) != text.end()) {
        dprintf(STDERR_FILENO, "cellctl3: command text holds a control character\n");
        return usage_error;
    }
    if (const int error = check_reply_file(reply_file); error != 0) {
        report_failure(reply_file, "cannot be replaced, command not sent: ", error);
        return error;
    }
    const exchange done = exchange_on_port(text);
    uucp_lock_remove();  // the port is closed: its lock files go too
    if (done.reply.error != 0) {
        report_failure(modem_port, done.what, done.reply.error);
    }
    else if (done.reply.prompt) {
        write_text(prompt_text);
    }
    // Also after a failure: the file then holds this exchange's part reply.
    const int file_error = store_reply(reply_file, done.reply.text());
    if (file_error != 0) {
        report_failure(reply_file, "", file_error);
    }
    if (done.reply.error != 0) {
        return done.reply.error;
    }
    return done.reply.prompt ? prompt_status : file_error;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        return usage_error;
    }
    const int number = read_decimal(argv[1]);
    if (number >= command_driver_first && number <= command_driver_last) {
        return driver_request(number);
    }
    if (number == command_exchange) {
        // The exchange needs a command text; without one nothing is sent.
        return argc == 3 ? exchange_at_command(argv[2]) : usage_error;
    }
    return usage_error;
}
