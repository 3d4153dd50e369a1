// cellctl3: one-shot modem control for scripts.
//
//   cellctl3 1 | 2          pass request 1 or 2 to the modem control driver
//   cellctl3 90 <command>   send one AT command line to the modem's command
//                           port and leave the reply line in the reply file
//
// Results are short texts on standard error and the exit status: 0 for
// success, 1 for a usage error, otherwise the system error code of what
// failed (2 for a missing device, 110 when the modem stayed silent, 5 when
// it hung up). Log lines of the port opener go to standard output.
//
// The exchange leaves in the reply file exactly what it captured from this
// command (empty when nothing): never a previous command's reply. The file
// is replaced in one step, so a reader finds the old reply or the new one,
// never half of one.
//
// The port keeps its own line processing, so the modem's "\r\n" framing
// reads as line feeds; only its echo is off for the exchange.
//
// One exchange at a time uses the port: a second one waits for the first
// (as long as it would wait for a silent modem), so that neither reads the
// other's reply nor mixes its command line with the other's on the wire.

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

// One byte from the port, waiting at most the reply timeout for it.
// Returns 0, or the system error code: ETIMEDOUT when the modem stayed
// silent, EIO when the port ended (hang-up).
int read_byte(int port, char& cell)
{
    pollfd ready{port, POLLIN, 0};
    const int polled = poll(&ready, 1, reply_timeout_seconds * 1000);
    if (polled == 0) {
        return ETIMEDOUT;
    }
    if (polled < 0) {
        return errno;
    }
    const ssize_t got = read(port, &cell, 1);
    if (got == 1) {
        return 0;
    }
    return got == 0 ? EIO : errno;
}

// Milliseconds since `start` on the monotonic clock.
long elapsed_ms(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Makes the port this exchange's alone: two exchanges at once would read
// each other's replies and mix their command lines on the wire. Waits for
// an exchange under way as long as for a silent modem. Returns 0, ETIMEDOUT
// when the port stayed busy, or the system error code.
int take_port(int port)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (flock(port, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        if (elapsed_ms(start) >= reply_timeout_seconds * 1000L) {
            return ETIMEDOUT;
        }
        const timespec pause{0, lock_retry_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

// Sends the command line and captures the reply (see reply_framing.h).
// Returns 0 or the system error code; `captured` counts the reply bytes
// kept, also after a failure.
int talk_to_modem(int port, std::string_view command_line, line_buffer& reply, std::size_t& captured)
{
    // What the port holds now came before our command (the rest of the
    // exchange before ours): it is no reply to it.
    tcflush(port, TCIFLUSH);
    ignore_result(write(port, command_line.data(), command_line.size()));
    auto from_port = [port](char& cell) { return read_byte(port, cell); };
    return reply_framing::frame_reply(from_port, reply, captured);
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
    int error = 0;
    const char* what = "";
    {
        // The port is this exchange's before the opener applies its
        // settings: a waiting exchange that applied them would put back
        // what it read before the exchange under way switched echo off.
        // A port that cannot be opened here is left to the opener, which
        // says why.
        const unique_fd claim(open(modem_port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (claim.valid() && (error = take_port(claim.get())) != 0) {
            what = "busy with another exchange: ";
        }
        else if (const unique_fd port(open_device(modem_port, modem_speed)); !port.valid()) {
            error = errno;
        }
        else {
            // The port's echo would send the modem's own echo and reply
            // back to it as a new command line. The settings as found are
            // back before the port closes.
            const line_mode_held echo_off(port.get(), without_echo);
            error = talk_to_modem(port.get(), command_line, reply, captured);
        }
    }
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
