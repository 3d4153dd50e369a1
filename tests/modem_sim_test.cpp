// The modem simulator's command lines, as a table: what a line (and an SMS
// text after it) makes the simulator send back, byte for byte. The test
// plays the program on the port: the simulator's pty, opened raw, so that
// the bytes arrive as the simulator sent them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <termios.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

struct sim_case {
    const char* name;
    // Arguments added after the program name, in this order. With an empty list the simulator
    // echoes, so the expected answer must begin with the sent line.
    std::vector<std::string> knobs;
    std::string sent;      // what the port sends the modem
    std::string answered;  // what comes back
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// sim_case.
void PrintTo(const sim_case& c, std::ostream* out)
{
    *out << c.name;
}

// These strings must stay above the table: objects in one source file are initialized in order of
// definition, and the rows copy and join them.
const std::string ok = "\r\nOK\r\n";
const std::string error = "\r\nERROR\r\n";
const std::string csq = "\r\n+CSQ: 20,99\r\n";
const std::string echo_off = "--echo-off";

// In the last row the literal is split after \x1b because a hex escape takes every hex digit that
// follows, and the A of AT is one. In echo_switched_off_by_its_line the first line still comes
// back, as echo is on while it arrives; the second AT yields only OK.
const std::vector<sim_case> sim_cases = {
    {"blank_between_basic_and_extended", {echo_off}, "ATE0 +CMEE=1\r", ok},
    {"basic_commands_run_together", {echo_off}, "ATE0V1Q0\r", ok},
    {"extended_after_basic", {echo_off}, "ATE0+CSQ\r", csq + ok},
    {"extended_parted_by_semicolons", {echo_off}, "AT+CSQ;+CGMI\r", csq + "\r\nSIMULATOR\r\n" + ok},
    {"blanks_and_lower_case", {echo_off}, "at + csq ; +cgmi\r", csq + "\r\nSIMULATOR\r\n" + ok},
    {"first_error_ends_the_line", {echo_off}, "AT+CSQ;+NOSUCH;+CGMI\r", csq + error},
    {"unknown_basic_command", {echo_off}, "ATE0X9\r", error},
    {"register_set_and_read", {echo_off}, "ATS7=5S7?\r", "\r\n005\r\n" + ok},
    {"what_comes_before_at_is_ignored", {echo_off}, "  xyAT+CSQ\r", csq + ok},
    {"a_line_without_at_is_ignored", {echo_off}, "HELLO\rAT\r", ok},
    {"echo_of_the_line_then_the_answer", {}, "AT+CSQ\r", "AT+CSQ\r" + csq + ok},
    {"echo_switched_off_by_its_line", {}, "ATE0+CSQ\rAT\r", "ATE0+CSQ\r" + csq + ok + ok},
    {"registration_answer_mode_first", {echo_off}, "AT+CREG=2;+CREG?\r", "\r\n+CREG: 2,1,\"0007\",\"0D0A\"\r\n" + ok},
    {"registration_off", {echo_off}, "AT+CREG?\r", "\r\n+CREG: 0,1\r\n" + ok},
    {"registration_test_command", {echo_off}, "AT+CREG=?\r", "\r\n+CREG: (0-2)\r\n" + ok},
    {"registration_mode_out_of_range", {echo_off}, "AT+CREG=3\r", error},
    {"registration_reports_mode_2", {echo_off, "--registration-every", "50"}, "AT+CREG=2\r",
     ok + "\r\n+CREG: 1,\"0007\",\"0D0A\"\r\n"},
    {"registration_reports_mode_1", {echo_off, "--registration-every", "50"}, "AT+CREG=1\r", ok + "\r\n+CREG: 1\r\n"},
    {"sms_sent_by_ctrl_z", {echo_off}, "AT+CMGS=\"+4912345\"\rhello\x1a", "\r\n> \r\n+CMGS: 1\r\n" + ok},
    {"sms_cancelled_by_esc", {echo_off}, "AT+CMGS=\"+4912345\"\rhello\x1b", "\r\n> " + ok},
    {"sms_text_of_two_lines", {echo_off}, "AT+CMGS=\"+4912345\"\rone\rtwo\x1a", "\r\n> \r\n> \r\n+CMGS: 1\r\n" + ok},
    {"sms_text_echoed_not_its_end", {}, "AT+CMGS=\"1\"\rhi\x1a", "AT+CMGS=\"1\"\r\r\n> hi\r\n+CMGS: 1\r\n" + ok},
    {"sms_prompt_of_another_module", {echo_off, "--prompt", ">\\r\\n"}, "AT+CMGS=\"1\"\rhi\x1b", ">\r\n" + ok},
    {"commands_again_after_the_text", {echo_off}, "AT+CMGS=\"1\"\rhi\x1b" "AT+CSQ\r", "\r\n> " + ok + csq + ok},
};

class ModemSim : public testing::TestWithParam<sim_case> {};

TEST_P(ModemSim, AnswersTheCommandLine)
{
    const sim_case& c = GetParam();
    std::vector<std::string> argv{program("modem_sim")};
    argv.insert(argv.end(), c.knobs.begin(), c.knobs.end());
    process sim = launch(argv);
    std::string printed;
    // The first line printed is the pty's path, so waiting for it also keeps the open below from
    // coming too early.
    ASSERT_TRUE(read_until(sim.output.get(), "\n", printed));
    const std::string path = printed.substr(0, printed.find('\n'));
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    const unique_fd port(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(port.valid());
    termios raw{};
    ASSERT_EQ(tcgetattr(port.get(), &raw), 0);
    // Must come before the write: a cooked terminal would turn each incoming \r into \n and echo
    // the simulator's answers back to it.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(port.get(), TCSANOW, &raw), 0);

    write_all(port.get(), c.sent);
    std::string answered;
    // The result goes unchecked because the comparison below fails on missing bytes and shows what
    // did come.
    read_until(port.get(), c.answered, answered);
    EXPECT_EQ(hex_dump(answered), hex_dump(c.answered));
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ModemSim, testing::ValuesIn(sim_cases),
                         [](const testing::TestParamInfo<sim_case>& row) { return row.param.name; });

}  // namespace
