// The simulated modem: echo, command lines, replies and the test knobs
// that bend them (see modem.h).

#include "modem.h"

#include <cerrno>
#include <time.h>

#include "ignore_result.h"
#include "write_all.h"

namespace {

// A hang-up throws away what the port has not delivered yet: the bytes
// sent before it get this long to arrive, as they would have on a line.
constexpr long hang_up_grace_ms = 200;

struct reply_row {
    std::string_view command;
    std::string_view reply;  // empty: OK alone
};

constexpr std::array<reply_row, 12> replies{{
    {"AT", ""},
    {"ATE0", ""},
    {"ATE1", ""},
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

// Sleeps `ms` milliseconds, or less if a stop is requested meanwhile.
void pause_ms(long ms)
{
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && stop_requested == 0) {
    }
}

bool starts_with_at(std::string_view text)
{
    return text.size() >= 2 && (text[0] == 'A' || text[0] == 'a') && (text[1] == 'T' || text[1] == 't');
}

// `text` is `command` (upper case) written in any case.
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

// All the modem says to `command`, its final result included.
byte_string<line_capacity> reply_to(std::string_view command)
{
    byte_string<line_capacity> text;
    for (const reply_row& row : replies) {
        if (same_command(command, row.command)) {
            if (!row.reply.empty()) {
                text.append("\r\n");
                text.append(row.reply);
                text.append("\r\n");
            }
            text.append("\r\nOK\r\n");
            return text;
        }
    }
    text.append("\r\nERROR\r\n");
    return text;
}

}  // namespace

// Echoes what comes as it comes (ATE1), and answers each command line at
// its carriage return, after the echo of that carriage return.
void modem::receive(std::string_view bytes)
{
    const bool echoing = echo_ && !settings_.silent && !settings_.raw_given;
    byte_string<1024> echoed;  // a read chunk at the most
    for (const char c : bytes) {
        if (echoing) {
            echoed.append(c);
        }
        if (c == '\r') {
            send(echoed.view());
            echoed.clear();
            end_line();
            if (hung_up()) {
                return;
            }
        }
        else if (c != '\n') {
            line_.append(c);
        }
    }
    send(echoed.view());
}

// A line the modem sends on its own, framed as its replies are.
void modem::send_unprompted(std::string_view text)
{
    byte_string<line_capacity> line;
    line.append("\r\n");
    line.append(text);
    line.append("\r\n");
    send(line.view());
}

// Logs the line as it arrived, then answers it if it is a command.
void modem::end_line()
{
    std::string_view text = line_.view();
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    if (log_ >= 0) {
        byte_string<line_capacity + 1> entry;
        entry.append(line_.view());
        entry.append('\n');
        ignore_result(write_all(log_, entry.view()));
    }
    if (starts_with_at(text)) {
        answer(text);
    }
    line_.clear();
}

void modem::answer(std::string_view command)
{
    if (settings_.silent) {
        return;
    }
    pause_ms(settings_.delay_ms);
    if (settings_.raw_given) {
        send(settings_.raw.view());
        return;
    }
    if (settings_.before_reply != nullptr) {
        send_unprompted(settings_.before_reply);
    }
    if (same_command(command, "ATE0") || same_command(command, "ATE1")) {
        echo_ = command[3] == '1';
    }
    send(reply_to(command).view());
}

// Sends `bytes` whole, or hangs up once the byte budget is spent.
void modem::send(std::string_view bytes)
{
    if (hung_up() || bytes.empty()) {
        return;
    }
    const long budget = settings_.hang_up_after;
    if (budget >= 0 && sent_ + static_cast<long>(bytes.size()) >= budget) {
        ignore_result(write_all(port_.get(), bytes.substr(0, static_cast<std::size_t>(budget - sent_))));
        pause_ms(hang_up_grace_ms);
        port_.reset();
        return;
    }
    if (write_all(port_.get(), bytes) == 0) {
        sent_ += static_cast<long>(bytes.size());
    }
}
