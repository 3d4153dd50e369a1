// cellctl3: one-shot modem control for scripts.
//
//   cellctl3 1 | 2          pass request 1 or 2 to the modem control driver
//   cellctl3 90 <command>   send one AT command line to the modem's command
//                           port and leave the reply line in the reply file
//                           (exchange.h)
//
// Results are short texts on standard error and the exit status, one
// meaning each (statuses.h; the man page, cellctl3(1), lists them). A
// usage error says why, then how. Log lines of the port opener go to
// standard output. A closed standard output or error loses the text, never
// the status or the stored reply: SIGPIPE is ignored.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "exchange.h"
#include "statuses.h"
#include "unique_fd.h"
#include "util.h"

namespace {

constexpr const char* control_device = CELLCTL3_CONTROL_DEVICE;
constexpr unsigned long request_argument = 0;  // a full-width 0 for the driver

constexpr int command_driver_first = 1;
constexpr int command_driver_last = 2;
constexpr int command_exchange = 90;

constexpr std::string_view usage_text =
    "usage: cellctl3 1|2          driver request 1 or 2 through " CELLCTL3_CONTROL_DEVICE "\n"
    "       cellctl3 90 COMMAND   send COMMAND to the modem, reply line to " CELLCTL3_REPLY_FILE "\n"
    "       cellctl3 -h|--help    this text\n";
constexpr std::string_view open_error_text = "open error!\n";
constexpr std::string_view ok_text = "\n\n\t\t\t *** OK ***\n";
static_assert(open_error_text.size() == 12 && ok_text.size() == 17);

void write_text(int fd, std::string_view text)
{
    dprintf(fd, "%.*s", static_cast<int>(text.size()), text.data());
}

// Passes request `number` to the driver. Returns the exit status.
int driver_request(int number)
{
    const unique_fd device(open(control_device, O_RDONLY));
    if (!device.valid()) {
        const int error = errno;
        write_text(STDERR_FILENO, open_error_text);
        return status_of(error);
    }
    // The plain number is the request code, as the driver defines it.
    if (ioctl(device.get(), static_cast<unsigned long>(number), request_argument) == -1) {
        const int error = errno;
        dprintf(STDERR_FILENO, "cellctl3: request %d failed: %s\n", number, std::strerror(error));
        return status_of(error);
    }
    write_text(STDERR_FILENO, ok_text);
    return status_done;
}

// "cellctl3: <why>", then the usage. A refused command 90 leaves no earlier
// reply behind. Returns the usage error's status.
int refuse(int number, const char* why)
{
    if (number == command_exchange) {
        forget_reply();
    }
    dprintf(STDERR_FILENO, "cellctl3: %s\n", why);
    write_text(STDERR_FILENO, usage_text);
    return status_usage;
}

bool asks_for_help(std::string_view argument)
{
    return argument == "-h" || argument == "--help";
}

}  // namespace

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && asks_for_help(argv[1])) {
        write_text(STDOUT_FILENO, usage_text);
        return status_done;
    }
    if (argc < 2) {
        return refuse(0, "no command number");
    }
    const int number = read_decimal(argv[1]);
    if (argc > 3) {
        return refuse(number, "too many arguments");
    }
    if (number >= command_driver_first && number <= command_driver_last) {
        return driver_request(number);
    }
    if (number != command_exchange) {
        return refuse(number, "no such command number (1, 2 or 90)");
    }
    if (argc != 3) {
        return refuse(number, "command 90 needs a command text");
    }
    if (const char* const fault = command_text_fault(argv[2]); fault != nullptr) {
        return refuse(number, fault);
    }
    return exchange_at_command(argv[2]);
}
