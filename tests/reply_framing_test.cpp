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
    {"longer_command_name", "+CREG: 0,1", "AT+CREGX", true, verdict::skipped},
    {"report_without_blank", "^RSSI:15", "AT", true, verdict::skipped},
    {"error_report", "+CME ERROR: 10", "AT+CPIN?", true, verdict::reply},
    {"echo", "AT+CSQ", "AT+CSQ", true, verdict::skipped},
    {"echo_still_arriving", "AT+C", "AT+CSQ", false, verdict::undecided},
    {"name_still_arriving", "+CSQ", "AT", false, verdict::undecided},
    {"ok_before_its_line_feed", "OK", "AT", false, verdict::reply},
    {"name_alone_is_a_reply", "+CSQ", "AT", true, verdict::reply},
    {"ring", "RING", "ATD123;", true, verdict::skipped},
};

class ReplyJudging : public testing::TestWithParam<judging_case> {};

TEST_P(ReplyJudging, JudgesTheLine)
{
    const judging_case& c = GetParam();
    EXPECT_EQ(judge_line(c.line, c.command, c.ended), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyJudging, testing::ValuesIn(judging_cases),
                         [](const testing::TestParamInfo<judging_case>& row) { return row.param.name; });

}  // namespace
