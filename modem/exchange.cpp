// Command 90's steps, each in a function of its own (exchange.h says
// which and why).

#include "exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "answer_record.h"
#include "ignore_result.h"
#include "late_answer.h"
#include "modem_port.h"
#include "monotonic_clock.h"
#include "reply_file.h"
#include "reply_framing.h"
#include "statuses.h"
#include "whole_answer.h"

namespace {

using reply_framing::framed_reply;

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

// Before sending: an earlier command's late answer settled, or what the
// port holds dropped (the rest of the exchange before ours, lines the
// modem sent while the port was closed): none of it answers our command.
// Returns 0 or the exit status.
int clear_the_way(int port, answer_record& record, const exchange_call& call)
{
    const int owed_ms = record.owed_ms(call.timeout_ms);
    if (owed_ms == 0) {
        tcflush(port, TCIFLUSH);
        return 0;
    }
    const int error = settle_late_answer(port, deadline::after_ms(owed_ms));
    if (error == 0 || error == ETIMEDOUT) {
        record.settle();  // read, or given up: the next exchange goes ahead
    }
    if (error == ETIMEDOUT) {
        dprintf(STDERR_FILENO, "cellctl3: %s: the modem did not finish an earlier command, command not sent\n",
                call.port);
        return status_earlier_answer_pending;
    }
    if (error != 0 && error != EINTR) {
        report_failure(call.port, "", error);
    }
    if (error == 0) {
        tcflush(port, TCIFLUSH);
    }
    return status_of(error);
}

// How talking to the modem ended: 0 or the port's error code, and the
// reply's store's.
struct talk_outcome {
    int error = 0;
    bool prompt = false;
    int store_error = 0;
};

// Sends `command` and a carriage return as one line and passes its reply
// (or its whole answer) to `out`, within the reply timeout counted from
// sending. The answer is owed from just before the line goes out.
talk_outcome talk_to_modem(int port, std::string_view command, const exchange_call& call, reply_out& out,
                           answer_record& record)
{
    reply_framing::line_buffer line{};
    std::copy(command.begin(), command.end(), line.begin());
    line[command.size()] = '\r';
    record.owe();
    const deadline by = deadline::after_ms(call.timeout_ms);
    if (const int error = send_to_modem(port, std::string_view(line.data(), command.size() + 1), by); error != 0) {
        return {.error = error};
    }
    auto from_port = [port, &by] { return read_byte(port, by); };
    talk_outcome outcome;
    if (call.whole) {
        auto to_out = [&out, &outcome](std::string_view bytes) {
            outcome.store_error = outcome.store_error != 0 ? outcome.store_error : out.put(bytes);
            return outcome.store_error;
        };
        const reply_framing::whole_answer passed = reply_framing::pass_whole_answer(from_port, command, to_out);
        outcome.error = passed.error == outcome.store_error ? 0 : passed.error;
        outcome.prompt = passed.prompt;
    }
    else {
        const framed_reply reply = reply_framing::frame_reply(from_port, command);
        outcome = {.error = reply.error, .prompt = reply.prompt, .store_error = out.put(reply.text())};
    }
    if (outcome.prompt && outcome.error == 0) {
        outcome.error = cancel_text_entry(port, by);
    }
    return outcome;
}

// Stores what the exchange brought, as it came, and says how it ended. An
// answer not read to its end (the deadline, a signal, a store that failed
// midway) leaves the record for the next exchange. Returns the exit status.
int store_outcome(const talk_outcome& outcome, const exchange_call& call, reply_out& out, answer_record& record)
{
    if (outcome.error != 0 && outcome.error != EINTR) {
        report_failure(call.port, "", outcome.error);
    }
    else if (outcome.prompt) {
        dprintf(STDERR_FILENO, "%s", prompt_text);
    }
    if (outcome.error != ETIMEDOUT && outcome.error != EINTR && outcome.store_error == 0) {
        record.settle();
    }
    int store_error = outcome.store_error;
    if (const int error = out.commit(); store_error == 0) {
        store_error = error;
    }
    if (store_error != 0) {
        report_failure(call.reply != nullptr ? call.reply : "standard output", "", store_error);
    }
    if (outcome.error != 0) {
        return status_of(outcome.error);
    }
    return outcome.prompt ? status_text_wanted : status_of(store_error);
}

// The exchange once the port is ours. Returns the exit status.
int exchange_on_port(int port, std::string_view command, const exchange_call& call)
{
    reply_out out;
    if (const int error = out.open(call.reply, call.reply_fd); error != 0) {
        return refuse_reply_file(call.reply, error);
    }
    answer_record record(call.port);
    if (const int status = clear_the_way(port, record, call); status != 0) {
        return status;
    }
    const talk_outcome outcome = talk_to_modem(port, command, call, out, record);
    return store_outcome(outcome, call, out, record);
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

void forget_reply(const exchange_call& call)
{
    if (call.reply != nullptr) {
        ignore_result(store_reply(call.reply, ""));
    }
}

int exchange_at_command(std::string_view text, const exchange_call& call)
{
    if (call.reply != nullptr) {
        if (const int error = store_reply(call.reply, ""); error != 0) {
            return refuse_reply_file(call.reply, error);
        }
    }
    const claimed_port claimed = claim_modem_port(call.port, call.timeout_ms);
    if (claimed.fd < 0) {
        return claimed.status;
    }
    catch_ending_signals();
    modem_port port(claimed.fd);
    const int status = exchange_on_port(port.fd(), text, call);
    port.release();
    end_by_caught_signal();
    return status;
}
