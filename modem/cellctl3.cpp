// cellctl3: one-shot modem control for scripts.
//
//   cellctl3 1 | 2                    pass request 1 or 2 to the modem
//                                     control driver
//   cellctl3 [OPTION]... 90 <command> send one AT command line to the
//                                     modem's command port and leave the
//                                     reply line (or, -a, the whole
//                                     answer) in the reply file or (-o -)
//                                     on standard output (exchange.h)
//
// The options come before the command number (call_options.h). Results
// are short texts on standard error and the exit status, one meaning each
// (statuses.h; the man page, cellctl3(1), lists them). A usage error says
// why, then how. Log lines of the port opener go to standard output, or
// to standard error where standard output carries the reply. A closed
// standard output or error loses the text, never the status or the stored
// reply: SIGPIPE is ignored.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "call_options.h"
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
    "usage: cellctl3 1|2                     driver request 1 or 2 through " CELLCTL3_CONTROL_DEVICE "\n"
    "       cellctl3 [OPTION]... 90 COMMAND  send COMMAND to the modem, reply line to " CELLCTL3_REPLY_FILE "\n"
    "       cellctl3 -h|--help               this text\n"
    "  -o, --output FILE      the reply to FILE; - for standard output\n"
    "  -a, --all              the whole answer, through its final result code\n"
    "  -p, --port PORT        the modem's command port (" CELLCTL3_MODEM_PORT ")\n"
    "  -t, --timeout SECONDS  the reply timeout, whole seconds\n";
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
int refuse(int number, const exchange_call& call, const char* why)
{
    if (number == command_exchange) {
        forget_reply(call);
    }
    dprintf(STDERR_FILENO, "cellctl3: %s\n", why);
    write_text(STDERR_FILENO, usage_text);
    return status_usage;
}

// "cellctl3: <option> [<value>]: <why>", then the usage.
int refuse_option(const parsed_call& parsed)
{
    dprintf(STDERR_FILENO, "cellctl3: %s%s%s: %s\n", parsed.refused, *parsed.value != '\0' ? " " : "", parsed.value,
            parsed.why);
    write_text(STDERR_FILENO, usage_text);
    return status_usage;
}

// With the reply on standard output, that is the reply's alone: the reply
// gets a descriptor of its own, and what else the program writes there
// (the port opener's log lines) goes to standard error.
exchange_call reply_apart(exchange_call call)
{
    if (call.reply == nullptr) {
        call.reply_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    return call;
}

// Command 90 with what follows the number. Returns the exit status.
int exchange(int operands, char* argv[], const exchange_call& call)
{
    if (operands > 2) {
        return refuse(command_exchange, call, "too many arguments");
    }
    if (operands != 2) {
        return refuse(command_exchange, call, "command 90 needs a command text");
    }
    if (const char* const fault = command_text_fault(argv[1]); fault != nullptr) {
        return refuse(command_exchange, call, fault);
    }
    return exchange_at_command(argv[1], reply_apart(call));
}

}  // namespace

int main(int argc, char* argv[])
{
    signal(SIGPIPE, SIG_IGN);
    const parsed_call parsed = parse_call(argc, argv);
    if (parsed.refused != nullptr) {
        return refuse_option(parsed);
    }
    if (parsed.help) {
        write_text(STDOUT_FILENO, usage_text);
        return status_done;
    }
    const int operands = argc - parsed.operands;
    char** const operand = argv + parsed.operands;
    if (operands < 1) {
        return refuse(0, parsed.call, "no command number");
    }
    const int number = read_decimal(operand[0]);
    if (number >= command_driver_first && number <= command_driver_last) {
        return operands > 2 ? refuse(number, parsed.call, "too many arguments") : driver_request(number);
    }
    if (number != command_exchange) {
        return refuse(number, parsed.call, operands > 2 ? "too many arguments" : "no such command number (1, 2 or 90)");
    }
    return exchange(operands, operand, parsed.call);
}
