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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "ignore_result.h"
#include "unique_fd.h"
#include "util.h"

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

// Command and reply buffers. A command line is the text, a carriage return
// and a NUL, so the text may hold 254 characters at most.
constexpr std::size_t buffer_size = 256;
constexpr std::size_t max_command_length = buffer_size - 2;
using line_buffer = std::array<char, buffer_size>;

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

struct phase_result {
    int error = 0;           // 0, or the system error code of a failed read
    std::size_t stored = 0;  // bytes stored at the start of the buffer
    bool run_seen = false;   // ended on `run` line feeds in a row
};

// Reads the port byte by byte into `buffer`, cleared first, until `run`
// line feeds in a row have been read in this phase, the buffer is full, or
// a read fails. Line feeds read before the phase do not count.
phase_result read_phase(int port, line_buffer& buffer, int run)
{
    buffer.fill(0);
    phase_result result;
    int line_feeds = 0;
    for (char& cell : buffer) {
        result.error = read_byte(port, cell);
        if (result.error != 0) {
            return result;
        }
        ++result.stored;
        line_feeds = cell == '\n' ? line_feeds + 1 : 0;
        if (line_feeds == run) {
            result.run_seen = true;
            return result;
        }
    }
    return result;
}

// Sends the command line and captures the reply: first everything up to
// three line feeds in a row (the echo of the command and the blank line
// before the reply), then the reply up to the first pair of line feeds.
// Returns 0 or the system error code; `captured` counts the reply bytes
// kept, up to and including the first line feed of the pair.
int talk_to_modem(int port, std::string_view command_line, line_buffer& reply, std::size_t& captured)
{
    captured = 0;
    ignore_result(write(port, command_line.data(), command_line.size()));
    if (const phase_result discard = read_phase(port, reply, 3); discard.error != 0) {
        return discard.error;
    }
    const phase_result capture = read_phase(port, reply, 2);
    captured = capture.run_seen ? capture.stored - 1 : capture.stored;
    return capture.error;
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
    line_buffer command{};
    command_text.copy(command.data(), command_text.size());
    command[command_text.size()] = '\r';
    command[command_text.size() + 1] = '\0';
    const std::string_view command_line{command.data(), command_text.size() + 1};

    line_buffer reply{};
    std::size_t captured = 0;
    int error = 0;
    {
        const unique_fd port(open_device(modem_port, modem_speed));
        error = port.valid() ? talk_to_modem(port.get(), command_line, reply, captured) : errno;
    }
    if (error != 0) {
        dprintf(STDERR_FILENO, "cellctl3: %s: %s\n", modem_port, std::strerror(error));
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
