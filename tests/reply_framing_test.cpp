// The reply rule, case by case: which line of what the modem sends is the
// reply to a command. Each row is a named case of the rule; a new case of
// the rule is a new row here. The modem's bytes are written as the port's
// line processing delivers them: its "\r\n" reads as two line feeds.

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "reply_framing.h"
#include "whole_answer.h"

namespace {

using reply_framing::frame_reply;
using reply_framing::judge_line;
using reply_framing::verdict;

// A modem that sends `stream`, then hangs up (EIO).
struct stream_source {
    std::string_view stream;

    int operator()()
    {
        if (stream.empty()) {
            return -EIO;
        }
        const auto byte = static_cast<unsigned char>(stream.front());
        stream.remove_prefix(1);
        return byte;
    }
};

struct framing_case {
    const char* name;
    std::string command;
    std::string modem;  // what the port delivers after the command line
    std::string reply;  // what the reply file gets
    int error = 0;
    std::string unread;  // what stays in the port
    bool prompt = false;  // the modem waits for a text
};

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// A report whose name holds `character` at each end of the ranges of
// letters and digits a name may hold, before the reply to AT+CSQ.
framing_case report_named(const char* name, std::string report)
{
    return {name, "AT+CSQ", "\n\n" + report + "\n\n+CSQ: 20,99\n\nOK\n\n", "+CSQ: 20,99\n", 0, "OK\n\n"};
}

const std::vector<framing_case> framing_cases = {
    {"echo_on_information", "AT+CSQ", "AT+CSQ\n\n\n+CSQ: 20,99\n\nOK\n\n", "+CSQ: 20,99\n", 0, "OK\n\n"},
    {"echo_off_ok", "AT", "\n\nOK\n\n", "OK\n"},
    {"error_report_is_a_reply", "AT+CPIN?", "AT+CPIN?\n\n\n+CME ERROR: 10\n\n", "+CME ERROR: 10\n"},
    {"report_between_echo_and_reply", "AT+CSQ", "AT+CSQ\n\n\n^RSSI:15\n\n+CSQ: 20,99\n\n", "+CSQ: 20,99\n"},
    {"own_name_after_another_report", "AT+CREG?", "\n\n+CSQ: 11,99\n\n+CREG: 0,1\n\nOK\n\n", "+CREG: 0,1\n", 0,
     "OK\n\n"},
    {"own_name_in_lower_case_command", "at+creg?", "\n\n+CREG: 0,1\n\n", "+CREG: 0,1\n"},
    {"longer_name_is_not_the_commands", "AT+CREGX", "\n\n+CREG: 0,1\n\nOK\n\n", "OK\n"},
    report_named("report_name_holding_A", "+CGATT: 1"),
    report_named("report_name_holding_Z", "+CZ: 1"),
    report_named("report_name_holding_a", "^Data:1"),
    report_named("report_name_holding_z", "^z:1"),
    report_named("report_name_holding_0", "+C0: 1"),
    report_named("report_name_holding_9", "^HCSQ9:2"),
    {"ring_then_connect", "ATA", "\n\nRING\n\n\n\nCONNECT 9600\n\n", "CONNECT 9600\n"},
    {"free_text_with_a_colon", "ATI", "ATI\n\n\nManufacturer: X\nModel: Y\n\nOK\n\n", "Manufacturer: X\nModel: Y\n", 0,
     "OK\n\n"},
    {"overlong_report_skipped_whole", "AT", "\n\n^X:" + repeated("y", 300) + "\n\nOK\n\n", "OK\n"},
    {"reply_cut_at_256_bytes", "AT", "\n\n" + repeated("abc\n", 80), repeated("abc\n", 64), 0, repeated("abc\n", 16)},
    {"hang_up_in_the_echo", "AT+CSQ", "AT+C", "", EIO},
    {"hang_up_in_a_report", "AT", "\n\n^MODE:5,4", "", EIO},
    {"hang_up_in_the_reply_keeps_its_part", "AT", "AT\n\n\nfirst\nsecond", "first\nsecond", EIO},
    {"framing_alone_is_no_reply", "AT", "\n\n\n\n", "", EIO},
    {"nothing_at_all", "", "", "", EIO},
    // Registration reports share the answer's name; the shape tells them
    // apart (mode first in the answer, status first in a report).
    {"mode_1_report_before_the_answer", "AT+CREG?", "\n\n+CREG: 5\n\n+CREG: 1,5\n\nOK\n\n", "+CREG: 1,5\n", 0,
     "OK\n\n"},
    {"mode_2_report_before_the_answer", "AT+CREG?", "\n\n+CREG: 1,\"0007\",\"0D0A\"\n\n+CREG: 2,1,\"0007\",\"0D0A\"\n\nOK\n\n",
     "+CREG: 2,1,\"0007\",\"0D0A\"\n", 0, "OK\n\n"},
    {"mode_2_report_with_access_technology", "AT+CGREG?",
     "\n\n+CGREG: 1,\"00C3\",\"0001A2B3\",7\n\n+CGREG: 2,1,\"00C3\",\"0001A2B3\",7\n\nOK\n\n",
     "+CGREG: 2,1,\"00C3\",\"0001A2B3\",7\n", 0, "OK\n\n"},
    {"bare_hex_report_spaces_after_commas", "AT+CEREG?", "\n\n+CEREG: 1, 0A, 3799B, 7\n\n+CEREG: 2, 1, 0A, 3799B, 7\n\nOK\n\n",
     "+CEREG: 2, 1, 0A, 3799B, 7\n", 0, "OK\n\n"},
    {"bare_hex_answer", "AT+CREG?", "\n\n+CREG: 2,1,0A,3799B\n\nOK\n\n", "+CREG: 2,1,0A,3799B\n", 0, "OK\n\n"},
    {"answer_alone_status_of_two_digits", "AT+C5GREG?", "\n\n+C5GREG: 0,11\n\nOK\n\n", "+C5GREG: 0,11\n", 0, "OK\n\n"},
    {"report_alone_then_ok", "AT+CREG=2", "\n\n+CREG: 1,\"0007\",\"0D0A\"\n\nOK\n\n", "OK\n"},
    {"test_command_lists_what_it_takes", "AT+CREG=?", "\n\n+CREG: (0-2)\n\nOK\n\n", "+CREG: (0-2)\n", 0, "OK\n\n"},
    {"report_then_answer_on_a_line_of_several", "AT+CMEE=1;+CREG?", "\n\n+CREG: 5\n\n+CREG: 1,5\n\nOK\n\n",
     "+CREG: 1,5\n", 0, "OK\n\n"},
    // Every extended command of the line names an answer.
    {"extended_after_a_basic_command", "ATE0+CPMS?", "\n\n+CPMS: \"ME\", 0, 50\n\nOK\n\n", "+CPMS: \"ME\", 0, 50\n", 0,
     "OK\n\n"},
    {"extended_after_a_semicolon", "AT+CMEE=1;+CSQ", "\n\n+CSQ: 20,99\n\nOK\n\n", "+CSQ: 20,99\n", 0, "OK\n\n"},
    {"blanks_between_commands", "ATZ E0 +CSQ", "\n\n+CSQ: 20,99\n\nOK\n\n", "+CSQ: 20,99\n", 0, "OK\n\n"},
    {"blank_before_the_prefix", " AT+CSQ", "\n\n+CSQ: 20,99\n\nOK\n\n", "+CSQ: 20,99\n", 0, "OK\n\n"},
    {"text_without_the_prefix_names_nothing", "+CSQ", "\n\n+CSQ: 20,99\n\nOK\n\n", "OK\n"},
    {"dial_string_names_nothing", "ATD+4912345;", "\n\n+4912345: 1\n\nOK\n\n", "OK\n"},
    // The text prompt ends the exchange at once, kept as a line.
    {"prompt_without_line_end", "AT+CMGS=\"+4912345\"", "AT+CMGS=\"+4912345\"\n\n\n> ", "> \n", 0, "", true},
    {"prompt_on_a_line_of_its_own", "AT+CMGS=\"+4912345\"", "\n\n>\n\nmore", ">\n", 0, "\nmore", true},
    {"prompt_half_come", "AT+CMGS=\"+4912345\"", "\n\n>", "", EIO},
    {"greater_sign_starting_a_reply", "AT", "\n\n>x\n\n", ">x\n"},
};

// A failing row names its case, not the object's bytes.
void PrintTo(const framing_case& c, std::ostream* out)
{
    *out << c.name;
}

class ReplyFraming : public testing::TestWithParam<framing_case> {};

TEST_P(ReplyFraming, FindsTheReply)
{
    const framing_case& c = GetParam();
    stream_source modem{c.modem};
    const reply_framing::framed_reply reply = frame_reply(modem, c.command);
    EXPECT_EQ(reply.text(), c.reply);
    EXPECT_EQ(reply.prompt, c.prompt);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(modem.stream, c.unread) << "read past the reply's end";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyFraming, testing::ValuesIn(framing_cases),
                         [](const testing::TestParamInfo<framing_case>& row) { return row.param.name; });

struct judging_case {
    const char* name;
    std::string_view line;
    std::string_view command;
    bool ended;
    verdict expected;
};

const std::vector<judging_case> judging_cases = {
    {"anothers_report", "+CREG: 1", "AT+CSQ", true, verdict::skipped},
    {"own_name_any_case", "+CREG: 0,1", "at+creg?", true, verdict::reply},
    {"own_name_any_case_holding_z", "+CTZR: 0", "at+ctzr?", true, verdict::reply},
    {"longer_command_name", "+CREG: 0,1", "AT+CREGX", true, verdict::skipped},
    {"report_without_blank", "^RSSI:15", "AT", true, verdict::skipped},
    {"error_report", "+CME ERROR: 10", "AT+CPIN?", true, verdict::reply},
    {"echo", "AT+CSQ", "AT+CSQ", true, verdict::skipped},
    {"echo_still_arriving", "AT+C", "AT+CSQ", false, verdict::undecided},
    {"name_still_arriving", "+CSQ", "AT", false, verdict::undecided},
    {"ok_before_its_line_feed", "OK", "AT", false, verdict::reply},
    {"name_alone_is_a_reply", "+CSQ", "AT", true, verdict::reply},
    {"ring", "RING", "ATD123;", true, verdict::skipped},
    {"registration_report_shape", "+CREG: 1,\"0007\",\"0D0A\"", "AT+CREG?", true, verdict::skipped},
    {"registration_answer_shape", "+CREG: 2,1,\"0007\",\"0D0A\"", "AT+CREG?", true, verdict::reply},
    {"registration_line_still_arriving", "+CREG: 2,1", "AT+CREG?", false, verdict::undecided},
    {"registration_report_of_another_family", "+CGREG: 1", "AT+CREG?", true, verdict::skipped},
    {"no_prefix_no_own_name", "+CSQ: 20,99", "+CSQ", true, verdict::skipped},
    {"name_of_a_later_command", "+CSQ: 20,99", "ATE0;+CMEE=1;+CSQ", true, verdict::reply},
    {"name_inside_a_string_is_none", "+CSQ: 20,99", "AT+COPS=1,0,\"+CSQ\"", true, verdict::skipped},
    {"prompt_known_by_two_bytes", "> ", "AT+CMGS=1", false, verdict::prompt},
    {"prompt_sign_alone_still_arriving", ">", "AT+CMGS=1", false, verdict::undecided},
};

void PrintTo(const judging_case& c, std::ostream* out)
{
    *out << c.name;
}

class ReplyJudging : public testing::TestWithParam<judging_case> {};

TEST_P(ReplyJudging, JudgesTheLine)
{
    const judging_case& c = GetParam();
    EXPECT_EQ(judge_line(c.line, c.command, c.ended), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyJudging, testing::ValuesIn(judging_cases),
                         [](const testing::TestParamInfo<judging_case>& row) { return row.param.name; });

}  // namespace

// The whole answer (-a): the lines the reply rule keeps, through the final
// result code, passed on as they come; the cases the modem transcripts of
// cellctl3_test do not reach.
TEST(WholeAnswer, PassesTheKeptLinesThroughTheFinalCode)
{
    struct whole_case {
        const char* name;
        std::string modem;
        std::string passed;
        int error = 0;
        bool prompt = false;
        std::string unread;
    };
    const std::string long_line(300, 'x');
    const std::vector<whole_case> cases{
        {"a line longer than the buffer, whole", "AT\n\n" + long_line + "\n\nOK\n\nRING\n", long_line + "\nOK\n", 0,
         false, "\nRING\n"},
        {"a long unsolicited line left out", "\n\n^X:" + long_line + "\n\nOK\n", "OK\n"},
        {"the prompt ends it", "\n\n> ", "> \n", 0, true},
        {"cut short: what had come of a kept line", "\n\nfirst\n\nOK", "first\nOK", EIO},
        {"cut short in an undecided line", "\n\n+CS", "", EIO},
    };
    for (const whole_case& c : cases) {
        SCOPED_TRACE(c.name);
        stream_source source{c.modem};
        std::string passed;
        auto sink = [&passed](std::string_view bytes) {
            passed += bytes;
            return 0;
        };
        const reply_framing::whole_answer result = reply_framing::pass_whole_answer(source, "AT", sink);
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompt, c.prompt);
        EXPECT_EQ(source.stream, c.unread);
    }
}
