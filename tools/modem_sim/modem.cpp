// The simulated modem: echo, command lines, replies and the test knobs
// that bend them (see modem.h).

#include "modem.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <time.h>

#include "ignore_result.h"
#include "write_all.h"

namespace {

// A hang-up throws away what the port has not delivered yet: the bytes
// sent before it get this long to arrive, as they would have on a line.
constexpr long hang_up_grace_ms = 200;

// Commands whose answer never changes: the information lines, OK after.
struct fixed_answer {
    std::string_view command;  // as normalised: upper case, no blanks
    std::string_view lines;    // "\r\n"-parted; empty: OK alone
};

constexpr std::array<fixed_answer, 19> fixed_answers{{
    {"I", "Simulated 3G modem\r\nRevision: SIM-1.0"},
    {"V", ""},
    {"V1", ""},
    {"Q", ""},
    {"Q0", ""},
    {"+CGMI", "SIMULATOR"},
    {"+CGMM", "SIM-3G"},
    {"+CSQ", "+CSQ: 20,99"},
    {"+CGSN", "356938035643809"},
    {"+CIMI", "001010123456789"},
    {"+COPS?", "+COPS: 0,0,\"Test Network\",2"},
    {"+CPIN?", "+CPIN: READY"},
    {"+CMEE=0", ""},
    {"+CMEE=1", ""},
    {"+CMEE=2", ""},
    {"+CMGF=1", ""},
    {"+CMGF?", "+CMGF: 1"},
    {"+CPMS?", "+CPMS: \"ME\",0,50,\"ME\",0,50,\"ME\",0,50"},
    {"+CREG=?", "+CREG: (0-2)"},
}};

constexpr std::array<int, 13> default_s_registers{0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

using answer_text = byte_string<line_capacity>;

// Sleeps `ms` milliseconds, or less if a stop is requested meanwhile.
void pause_ms(long ms)
{
    timespec wait{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && stop_requested == 0) {
    }
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_extended_start(char c)
{
    return std::string_view("+^$%*#!_").find(c) != std::string_view::npos;
}

// Where the commands of `line` start: after its first "AT" (any case);
// npos when it has none.
std::size_t commands_start(std::string_view line)
{
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (upper(line[i]) == 'A' && upper(line[i + 1]) == 'T') {
            return i + 2;
        }
    }
    return std::string_view::npos;
}

// The commands as the modem reads them: blanks dropped and letters made
// upper case, but inside quoted strings.
answer_text normalised(std::string_view commands)
{
    answer_text text;
    bool quoted = false;
    for (const char c : commands) {
        quoted = c == '"' ? !quoted : quoted;
        if (quoted || c == '"') {
            text.append(c);
        }
        else if (c != ' ') {
            text.append(upper(c));
        }
    }
    return text;
}

// The decimal number `digits` (no sign); -1 for anything else.
int number_of(std::string_view digits)
{
    if (digits.empty() || digits.size() > 3) {
        return -1;
    }
    int value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

void add_line(answer_text& out, std::string_view line)
{
    out.append("\r\n");
    out.append(line);
    out.append("\r\n");
}

// Where the extended command starting at `at` ends: its ';' or the end.
std::size_t extended_end(std::string_view commands, std::size_t at)
{
    bool quoted = false;
    for (; at < commands.size(); ++at) {
        if (commands[at] == '"') {
            quoted = !quoted;
        }
        else if (commands[at] == ';' && !quoted) {
            return at;
        }
    }
    return at;
}

// Where the basic command starting at `at` ends: its letter (after '&'
// for the ampersand ones), then digits; S-registers take "=<n>" or "?".
std::size_t basic_end(std::string_view commands, std::size_t at)
{
    const bool register_command = commands[at] == 'S';
    at += commands[at] == '&' ? 2 : 1;
    while (at < commands.size() && is_digit(commands[at])) {
        ++at;
    }
    if (register_command && at < commands.size() && commands[at] == '?') {
        return at + 1;
    }
    if (register_command && at < commands.size() && commands[at] == '=') {
        ++at;
        while (at < commands.size() && is_digit(commands[at])) {
            ++at;
        }
    }
    return at < commands.size() ? at : commands.size();
}

enum class outcome { ok, error, text_entry };

// What a registration report says, and the answer after its mode: the
// status (registered), and in mode 2 the area and the cell.
std::string_view registration_fields(int mode)
{
    return mode == 2 ? "1,\"0007\",\"0D0A\"" : "1";
}

outcome run_fixed(std::string_view command, answer_text& out)
{
    for (const fixed_answer& row : fixed_answers) {
        if (command == row.command) {
            if (!row.lines.empty()) {
                add_line(out, row.lines);
            }
            return outcome::ok;
        }
    }
    return outcome::error;
}

}  // namespace

modem::modem(unique_fd& port, const modem_settings& settings, int log) noexcept
    : port_(port), settings_(settings), log_(log)
{
    state_.echo = !settings.echo_off;
    state_.s_registers = default_s_registers;
}

// Echoes what comes as it comes (ATE1), and answers each command line at
// its carriage return, after the echo of that carriage return.
void modem::receive(std::string_view bytes)
{
    byte_string<1024> echoed;  // a read chunk at the most
    for (const char c : bytes) {
        if (in_text_) {
            take_text(c, echoed);
        }
        else if (c == '\r') {
            if (state_.echo && !settings_.silent && !settings_.raw_given) {
                echoed.append(c);
            }
            send(echoed.view());
            echoed.clear();
            end_line();
        }
        else {
            if (state_.echo && !settings_.silent && !settings_.raw_given) {
                echoed.append(c);
            }
            if (c != '\n') {
                line_.append(c);
            }
        }
        if (hung_up()) {
            return;
        }
    }
    send(echoed.view());
}

// A byte of an SMS text: Ctrl-Z sends the message, ESC cancels it, a
// carriage return asks for the next line of it.
void modem::take_text(char c, byte_string<1024>& echoed)
{
    constexpr char ctrl_z = 0x1a;
    constexpr char escape = 0x1b;
    if (c == ctrl_z || c == escape) {
        send(echoed.view());
        echoed.clear();
        if (c == escape) {
            end_text("<ESC>", "\r\nOK\r\n");
            return;
        }
        state_.message_reference = (state_.message_reference + 1) % 256;
        std::array<char, 32> sent{};
        std::snprintf(sent.data(), sent.size(), "\r\n+CMGS: %d\r\n\r\nOK\r\n", state_.message_reference);
        end_text("<Ctrl-Z>", sent.data());
        return;
    }
    if (state_.echo) {
        echoed.append(c);
    }
    line_.append(c);
    if (c == '\r') {
        send(echoed.view());
        echoed.clear();
        send(settings_.prompt.view());
    }
}

// The text ends `how` (logged after it); the modem says `answer`.
void modem::end_text(std::string_view how, std::string_view answer)
{
    byte_string<line_capacity + 16> entry;
    entry.append(line_.view());
    entry.append(how);
    log(entry.view());
    line_.clear();
    in_text_ = false;
    send(answer);
}

// A line the modem sends on its own, framed as its replies are.
void modem::send_unprompted(std::string_view text)
{
    answer_text line;
    add_line(line, text);
    send(line.view());
}

byte_string<64> modem::registration_report() const
{
    byte_string<64> report;
    if (state_.registration_mode != 0) {
        report.append("+CREG: ");
        report.append(registration_fields(state_.registration_mode));
    }
    return report;
}

void modem::log(std::string_view entry)
{
    if (log_ >= 0) {
        byte_string<line_capacity + 17> line;
        line.append(entry);
        line.append('\n');
        ignore_result(write_all(log_, line.view()));
    }
}

// Logs the line as it arrived, then answers it if it holds commands.
void modem::end_line()
{
    log(line_.view());
    const std::string_view text = line_.view();
    const std::size_t start = commands_start(text);
    if (start != std::string_view::npos) {
        const bool delayed = settings_.delay_only == nullptr || text == settings_.delay_only;
        answer(text.substr(start), delayed);
    }
    line_.clear();
}

namespace {

// Runs the basic command `command` ("E0", "S7?", "&F"); its information
// lines go to `out`.
outcome run_basic(std::string_view command, modem_state& state, const modem_settings& settings, answer_text& out)
{
    const char letter = command.front();
    const int value = command.size() == 1 ? 0 : number_of(command.substr(1));
    if (letter == 'E' && value >= 0 && value <= 1) {
        state.echo = value == 1;
        return outcome::ok;
    }
    if (letter == 'Z' || command == "&F") {
        state = modem_state{};
        state.echo = !settings.echo_off;
        state.s_registers = default_s_registers;
        return outcome::ok;
    }
    if (letter == 'S') {
        const std::size_t sign = command.find_first_of("=?");
        const int index = number_of(command.substr(1, sign - 1));
        if (sign == std::string_view::npos || index < 0 || index >= static_cast<int>(state.s_registers.size())) {
            return outcome::error;
        }
        if (command[sign] == '?') {
            std::array<char, 8> text{};
            std::snprintf(text.data(), text.size(), "%03d", state.s_registers[static_cast<std::size_t>(index)]);
            add_line(out, text.data());
            return outcome::ok;
        }
        const int set = number_of(command.substr(sign + 1));
        if (set < 0 || set > 255) {
            return outcome::error;
        }
        state.s_registers[static_cast<std::size_t>(index)] = set;
        return outcome::ok;
    }
    return run_fixed(command, out);
}

// Runs the extended command `command` ("+CREG=2", "+CSQ").
outcome run_extended(std::string_view command, modem_state& state, answer_text& out)
{
    if (command.starts_with("+CREG=") && command != "+CREG=?") {
        const int mode = number_of(command.substr(6));
        if (mode < 0 || mode > 2) {
            return outcome::error;
        }
        state.registration_mode = mode;
        return outcome::ok;
    }
    if (command == "+CREG?") {
        const std::string_view fields = registration_fields(state.registration_mode);
        std::array<char, 64> text{};
        std::snprintf(text.data(), text.size(), "+CREG: %d,%.*s", state.registration_mode,
                      static_cast<int>(fields.size()), fields.data());
        add_line(out, text.data());
        return outcome::ok;
    }
    if (command == "+CMGS=?") {
        return outcome::ok;
    }
    if (command.starts_with("+CMGS=")) {
        return outcome::text_entry;
    }
    return run_fixed(command, out);
}

}  // namespace

// Runs the commands of a line in order: their information lines, then OK,
// or ERROR at the first that fails; an SMS command gives the prompt.
void modem::answer(std::string_view command_line, bool delayed)
{
    if (settings_.silent) {
        return;
    }
    if (delayed) {
        pause_ms(settings_.delay_ms);
    }
    if (settings_.raw_given) {
        send(settings_.raw.view());
        return;
    }
    if (settings_.before_reply != nullptr) {
        send_unprompted(settings_.before_reply);
    }
    const answer_text commands = normalised(command_line);
    const std::string_view text = commands.view();
    answer_text out;
    outcome result = outcome::ok;
    for (std::size_t at = 0; at < text.size() && result == outcome::ok;) {
        if (text[at] == ';') {
            ++at;
            continue;
        }
        const bool extended = is_extended_start(text[at]);
        const std::size_t end = extended ? extended_end(text, at) : basic_end(text, at);
        const std::string_view command = text.substr(at, end - at);
        result = extended ? run_extended(command, state_, out) : run_basic(command, state_, settings_, out);
        at = end;
    }
    switch (result) {
    case outcome::ok: out.append("\r\nOK\r\n"); break;
    case outcome::error: out.append("\r\nERROR\r\n"); break;
    case outcome::text_entry:
        out.append(settings_.prompt.view());
        in_text_ = true;
        break;
    }
    send(out.view());
}

// A pty's master side reports a hang-up while nobody has the slave open.
static bool nobody_there(int master)
{
    pollfd ready{master, 0, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

void modem::deliver_held()
{
    const byte_string<raw_capacity> held = held_;
    held_.clear();
    send(held.view());
}

// Sends `bytes` whole, or hangs up once the byte budget is spent.
void modem::send(std::string_view bytes)
{
    if (hung_up() || bytes.empty()) {
        return;
    }
    if (hold_ && (holding() || nobody_there(port_.get()))) {
        held_.append(bytes);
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
