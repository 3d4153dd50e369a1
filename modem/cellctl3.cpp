// cellctl3: one-shot modem control for scripts.
//
//   cellctl3 1 | 2          pass request 1 or 2 to the modem control driver
//   cellctl3 90 <command>   send one AT command line to the modem's command
//                           port and leave the reply line in the reply file
//
// Results are short texts on standard error and the exit status: 0 for
// success, 1 for a usage error, otherwise the system error code of what
// failed (2 for a missing device, 110 when no reply had come within the
// reply timeout of sending the command, 5 when the modem hung up). Log
// lines of the port opener go to standard output.
//
// The exchange leaves in the reply file exactly what it captured of the
// reply to this command (empty when nothing): never a previous command's
// reply, never a line the modem sent unprompted. The file is replaced in
// one step, so a reader finds the old reply or the new one, never half of
// one.
//
// The port keeps its own line processing, so the modem's "\r\n" framing
// reads as line feeds; only its echo is switched off, and left off. Which
// line is the reply is reply_framing.h's to say.
//
// One exchange at a time uses the port, and not while a terminal holds it:
// a second one waits for the first (as long as it would wait for a silent
// modem), so that neither reads the other's reply nor mixes its command
// line with the other's on the wire.

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "ending_signals.h"
#include "ignore_result.h"
#include "line_settings.h"
#include "reply_framing.h"
#include "unique_fd.h"
#include "util.h"

using reply_framing::line_buffer;

namespace {

constexpr const char* control_device = CELLCTL3_CONTROL_DEVICE;
constexpr const char* modem_port = CELLCTL3_MODEM_PORT;
constexpr const char* reply_file = CELLCTL3_REPLY_FILE;
constexpr std::size_t reply_file_length = std::string_view(CELLCTL3_REPLY_FILE).size();
constexpr int reply_timeout_seconds = CELLCTL3_REPLY_TIMEOUT;
static_assert(reply_timeout_seconds > 0 && reply_timeout_seconds <= INT_MAX / 1000);

constexpr int modem_speed = 115200;
constexpr unsigned long request_argument = 0;  // a full-width 0 for the driver

constexpr int usage_error = 1;
constexpr int command_driver_first = 1;
constexpr int command_driver_last = 2;
constexpr int command_exchange = 90;

// A command line is the text, a carriage return and a NUL in a buffer of
// the reply's size, so the text may hold 254 characters at most.
constexpr std::size_t max_command_length = reply_framing::buffer_size - 2;
constexpr int lock_retry_ms = 5;

constexpr std::string_view open_error_text = "open error!\n";
constexpr std::string_view ok_text = "\n\n\t\t\t *** OK ***\n";
static_assert(open_error_text.size() == 12 && ok_text.size() == 17);

void write_text(std::string_view text)
{
    ignore_result(write(STDERR_FILENO, text.data(), text.size()));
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

// A point on the monotonic clock `seconds` from now.
timespec deadline_after(int seconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += seconds;
    return now;
}

// Whole milliseconds left until `deadline` (rounded up), or 0 when it has
// passed.
int ms_until(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns =
        (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    return left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999999) / 1000000);
}

// Waits for `events` on `fd` until the deadline. Returns 0 when it is
// time to try again, ETIMEDOUT, or the system error code.
int wait_for(int fd, short events, const timespec& deadline)
{
    const int left = ms_until(deadline);
    if (left == 0) {
        return ETIMEDOUT;
    }
    pollfd ready{fd, events, 0};
    if (poll(&ready, 1, left) < 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

// One byte from the port (non-blocking) by the deadline, whoever else
// reads the port: a byte seen ready may be gone when we read. Returns 0,
// or the system error code: ETIMEDOUT when the deadline passed, EIO when
// the port ended (hang-up).
int read_byte(int port, const timespec& deadline, char& cell)
{
    for (;;) {
        const ssize_t got = read(port, &cell, 1);
        if (got == 1) {
            return 0;
        }
        if (got == 0) {
            return EIO;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return errno;
        }
        if (const int error = wait_for(port, POLLIN, deadline); error != 0) {
            return error;
        }
    }
}

// Writes all of `bytes` to the port (non-blocking) by the deadline: half a
// command line would be a different command. Returns 0 or the system
// error code.
int write_line(int port, std::string_view bytes, const timespec& deadline)
{
    while (!bytes.empty()) {
        const ssize_t done = write(port, bytes.data(), bytes.size());
        if (done > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(done));
            continue;
        }
        if (done < 0 && errno != EAGAIN && errno != EINTR) {
            return errno;
        }
        if (const int error = wait_for(port, POLLOUT, deadline); error != 0) {
            return error;
        }
    }
    return 0;
}

// Makes the port this exchange's alone: two exchanges at once would read
// each other's replies and mix their command lines on the wire, and a
// terminal on the port would take the reply. Waits for the other user as
// long as for a silent modem. Returns 0, ETIMEDOUT when the port stayed
// busy, or the system error code.
int take_port(int port)
{
    const timespec deadline = deadline_after(reply_timeout_seconds);
    while (flock(port, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        if (ms_until(deadline) == 0) {
            return ETIMEDOUT;
        }
        const timespec pause{0, lock_retry_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

// Sends the command line and captures the reply to `command` (see
// reply_framing.h), all within the reply timeout counted from sending,
// whatever the modem sends meanwhile. Returns 0 or the system error code;
// `captured` counts the reply bytes kept, also after a failure.
int talk_to_modem(int port, std::string_view command, std::string_view command_line, line_buffer& reply,
                  std::size_t& captured)
{
    const int flags = fcntl(port, F_GETFL);
    if (flags < 0 || fcntl(port, F_SETFL, flags | O_NONBLOCK) < 0) {
        return errno;
    }
    // What the port holds now came before our command (the rest of the
    // exchange before ours, lines the modem sent while the port was
    // closed): it is no reply to it.
    tcflush(port, TCIFLUSH);
    const timespec deadline = deadline_after(reply_timeout_seconds);
    if (const int error = write_line(port, command_line, deadline); error != 0) {
        return error;
    }
    auto from_port = [port, &deadline](char& cell) { return read_byte(port, deadline, cell); };
    return reply_framing::frame_reply(from_port, command, reply, captured);
}

// Switches the terminal's echo off (ECHO, ECHONL), nothing else. A port
// whose settings cannot be read is left to the opener, which says why.
void switch_echo_off(int port)
{
    line_settings found{};
    if (read_line_settings(port, found) == 0) {
        apply_line_settings(port, without_echo(found));
    }
}

// Claims the modem port, opens it through the opener and talks to the
// modem. Returns 0 or the system error code, with `what` telling a busy
// port apart.
int exchange_on_port(std::string_view command, std::string_view command_line, line_buffer& reply,
                     std::size_t& captured, const char*& what)
{
    // The port is this exchange's before the opener applies its settings:
    // a waiting exchange that applied them would put back what it read
    // before the exchange under way switched echo off.
    const unique_fd claim(open(modem_port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!claim.valid()) {
        // The opener says why, in its own lines.
        const int error = errno;
        const unique_fd port(open_device(modem_port, modem_speed));
        return port.valid() ? error : errno;
    }
    if (const int error = take_port(claim.get()); error != 0) {
        what = "busy with another exchange: ";
        return error;
    }
    // The port's echo would send the modem's echo and reply back to it as
    // a new command line. Echo goes off as soon as the port is ours, and
    // stays off after the exchange: a port keeps its settings from one
    // open to the next, and what the modem sent while the port was closed
    // arrives the moment it opens, before any program could switch echo
    // off. All else stays as found.
    switch_echo_off(claim.get());
    const unique_fd port(open_device(modem_port, modem_speed));
    if (!port.valid()) {
        return errno;
    }
    return talk_to_modem(port.get(), command, command_line, reply, captured);
}

constexpr bool is_control_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// Gives the new reply file its bytes and its mode, and closes it.
int fill_reply_file(unique_fd file, std::span<const char> bytes)
{
    // mkostemp creates the file 0600; the reply is for any reader: 0644
    // less the umask, as a plain create would give.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.get(), 0644 & ~mask) != 0) {
        return errno;
    }
    const ssize_t written = write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(written) != bytes.size()) {
        return EIO;
    }
    return close(file.release()) == 0 ? 0 : errno;
}

// Replaces the reply file with `bytes` in one step: a new file in the same
// directory, then a rename over the old name. The rename replaces whatever
// stands at the name, a planted link included, and never writes through it.
// Returns 0 or the system error code.
int store_reply(std::span<const char> bytes)
{
    // A signal that ends the program waits until the new file has its name
    // or is gone again: no temporary file is left behind.
    const ending_signals_held held;
    std::array<char, reply_file_length + sizeof ".XXXXXX"> temporary{};
    std::snprintf(temporary.data(), temporary.size(), "%s.XXXXXX", reply_file);
    unique_fd file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    int error = fill_reply_file(std::move(file), bytes);
    if (error == 0 && rename(temporary.data(), reply_file) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.data());
    }
    return error;
}

}  // namespace

// Sends `text` as one command line to the modem and stores its reply line
// in the reply file. Returns the exit status.
static int exchange_at_command(const char* text)
{
    const std::string_view command_text{text};
    if (command_text.size() > max_command_length) {
        dprintf(STDERR_FILENO, "cellctl3: command text longer than %zu characters\n", max_command_length);
        return usage_error;
    }
    // A carriage return or line feed would end the line early and start
    // another command; Ctrl-Z, ESC and the like mean something to a modem.
    if (std::find_if(command_text.begin(), command_text.end(), is_control_character) != command_text.end()) {
        dprintf(STDERR_FILENO, "cellctl3: command text holds a control character\n");
        return usage_error;
    }
    line_buffer command{};
    command_text.copy(command.data(), command_text.size());
    command[command_text.size()] = '\r';
    command[command_text.size() + 1] = '\0';
    const std::string_view command_line{command.data(), command_text.size() + 1};

    line_buffer reply{};
    std::size_t captured = 0;
    const char* what = "";
    const int error = exchange_on_port(command_text, command_line, reply, captured, what);
    if (error != 0) {
        dprintf(STDERR_FILENO, "cellctl3: %s: %s%s\n", modem_port, what, std::strerror(error));
    }
    // Also after a failure: the file then holds this exchange's part reply.
    const int file_error = store_reply(std::span(reply).first(captured));
    if (file_error != 0) {
        dprintf(STDERR_FILENO, "cellctl3: %s: %s\n", reply_file, std::strerror(file_error));
    }
    return error != 0 ? error : file_error;
}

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
