// Command 90's steps, each in a function of its own (exchange.h says
// which and why).

#include "exchange.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "ignore_result.h"
#include "late_answer.h"
#include "modem_port.h"
#include "monotonic_clock.h"
#include "reply_file.h"
#include "reply_framing.h"
#include "statuses.h"

namespace {

using reply_framing::framed_reply;

constexpr const char* reply_file = CELLCTL3_REPLY_FILE;
constexpr int reply_timeout_ms = CELLCTL3_REPLY_TIMEOUT * 1000;
static_assert(CELLCTL3_REPLY_TIMEOUT > 0 && CELLCTL3_REPLY_TIMEOUT <= INT_MAX / 1000);
static_assert(reply_framing::buffer_size <= reply_room);

// A command line is the text, a carriage return and a NUL in a buffer of
// the reply's size, so the text may hold 254 bytes at most.
constexpr std::size_t max_command_length = reply_framing::buffer_size - 2;
static_assert(max_command_length == 254);

constexpr const char* prompt_text = "cellctl3: the command wants a text (SMS) this tool cannot send; cancelled\n";

constexpr bool is_control_character(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// "cellctl3: <file>: <about><the system's reason>"
void report_failure(const char* file, const char* about, int error)
{
    dprintf(STDERR_FILENO, "cellctl3: %s: %s%s\n", file, about, std::strerror(error));
}

// A reply file (or the next reply's file) that cannot be written before
// the command is sent. Returns the exit status.
int refuse_reply_file(const char* file, int error)
{
    if (error == ENOSPC || error == EDQUOT) {
        report_failure(file, "no room for the reply, command not sent: ", error);
    }
    else if (error == EPERM) {
        // What a rename meets over another account's file in a sticky
        // directory (/tmp).
        dprintf(STDERR_FILENO, "cellctl3: %s: another account's file in a sticky directory, command not sent\n", file);
    }
    else {
        report_failure(file, "cannot be replaced, command not sent: ", error);
    }
    return status_of(error);
}

// Before sending: the late answer of an earlier exchange settled, or what
// the port holds dropped (the rest of the exchange before ours, lines the
// modem sent while the port was closed): none of it answers our command.
// Returns 0 or the exit status.
int clear_the_way(int port, bool late_answer_owed)
{
    if (!late_answer_owed) {
        tcflush(port, TCIFLUSH);
        return 0;
    }
    const int error = settle_late_answer(port, deadline::after_ms(reply_timeout_ms));
    if (error == ETIMEDOUT) {
        dprintf(STDERR_FILENO, "cellctl3: %s: the modem did not finish an earlier command, command not sent\n",
                CELLCTL3_MODEM_PORT);
        return status_earlier_answer_pending;
    }
    if (error != 0 && error != EINTR) {
        report_failure(CELLCTL3_MODEM_PORT, "", error);
    }
    tcflush(port, TCIFLUSH);
    return status_of(error);
}

// Sends `command` and a carriage return as one line and frames the reply,
// within the reply timeout counted from sending.
framed_reply talk_to_modem(int port, std::string_view command)
{
    reply_framing::line_buffer line{};
    command.copy(line.data(), command.size());
    line[command.size()] = '\r';
    const deadline by = deadline::after_ms(reply_timeout_ms);
    if (const int error = send_to_modem(port, std::string_view(line.data(), command.size() + 1), by); error != 0) {
        return {.error = error};
    }
    auto from_port = [port, &by] { return read_byte(port, by); };
    framed_reply reply = reply_framing::frame_reply(from_port, command);
    if (reply.prompt) {
        reply.error = cancel_text_entry(port, by);
    }
    return reply;
}

// Stores what the exchange brought and says how it ended. An answer not
// read to its end (the deadline, a signal) leaves the record for the next
// exchange. Returns the exit status.
int store_outcome(int next, const framed_reply& reply)
{
    if (reply.error != 0 && reply.error != EINTR) {
        report_failure(CELLCTL3_MODEM_PORT, "", reply.error);
    }
    else if (reply.prompt) {
        dprintf(STDERR_FILENO, "%s", prompt_text);
    }
    const bool answer_unread = reply.error == ETIMEDOUT || reply.error == EINTR;
    int file_error = 0;
    if (!answer_unread) {
        file_error = commit_reply(next, reply.text());
    }
    else if (reply.length != 0) {
        file_error = store_reply(reply.text());
    }
    if (file_error != 0) {
        report_failure(reply_file, "", file_error);
    }
    if (reply.error != 0) {
        return status_of(reply.error);
    }
    return reply.prompt ? status_text_wanted : status_of(file_error);
}

// The exchange once the port is ours. Returns the exit status.
int exchange_on_port(int port, std::string_view command)
{
    next_reply next = open_next_reply();
    if (next.error != 0) {
        return refuse_reply_file(reply_file, next.error);
    }
    if (const int status = clear_the_way(port, next.unanswered); status != 0) {
        if (status != EINTR) {
            drop_next_reply();  // the late answer given up, or gone with the port
        }
        return status;
    }
    if (const int error = hold_room(next.file.get()); error != 0) {
        drop_next_reply();
        return refuse_reply_file(reply_file, error);
    }
    return store_outcome(next.file.get(), talk_to_modem(port, command));
}

}  // namespace

const char* command_text_fault(std::string_view text)
{
    if (text.size() > max_command_length) {
        return "command text longer than 254 bytes";
    }
    // A carriage return or line feed would end the line early and start
    // another command; Ctrl-Z, ESC and the like mean something to a modem.
    if (std::find_if(text.begin(), text.end(), is_control_character) != text.end()) {
        return "command text holds a control character";
    }
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        return "command text is empty";
    }
    return nullptr;
}

void forget_reply()
{
    ignore_result(store_reply(""));
}

int exchange_at_command(std::string_view text)
{
    if (const int error = store_reply(""); error != 0) {
        return refuse_reply_file(reply_file, error);
    }
    const claimed_port claimed = claim_modem_port();
    if (claimed.fd < 0) {
        return claimed.status;
    }
    catch_ending_signals();
    modem_port port(claimed.fd);
    const int status = exchange_on_port(port.fd(), text);
    port.release();
    end_by_caught_signal();
    return status;
}
