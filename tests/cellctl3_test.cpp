// The modem tool end to end: the real binary in a mount namespace of its
// own, where the modem port and the control device are the test's (a pty
// played by the modem simulator or by the test, a stand-in driver) and the
// reply file's directory is a scratch directory of the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

#include "driver_standin.h"
#include "harness.h"
#include "monotonic_clock.h"
#include "sandbox.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

const std::string control_device = CELLCTL3_CONTROL_DEVICE;
const std::string modem_port = CELLCTL3_MODEM_PORT;
const std::string reply_file = CELLCTL3_REPLY_FILE;
const std::string ok_text = "\n\n\t\t\t *** OK ***\n";
const std::string usage_text =
    "usage: cellctl3 1|2                     driver request 1 or 2 through " + control_device + "\n"
    "       cellctl3 [OPTION]... 90 COMMAND  send COMMAND to the modem, reply line to " + reply_file + "\n"
    "       cellctl3 -h|--help               this text\n"
    "  -o, --output FILE      the reply to FILE; - for standard output\n"
    "  -a, --all              the whole answer, through its final result code\n"
    "  -p, --port PORT        the modem's command port (" + modem_port + ")\n"
    "  -t, --timeout SECONDS  the reply timeout, whole seconds\n";
// Where the port's record of an answer it is owed is kept.
std::string answer_record()
{
    return lock_directory + "/" + fs::path(modem_port).filename().string() + ".unanswered";
}


// The world one run of the tool sees. It starts with no record of an
// answer owed on the modem port (the lock directory is the suite's).
struct modem_world {
    modem_world() { fs::remove(answer_record()); }

    scratch_dir dir;           // seen by the tool as the reply file's directory
    std::string port;          // file that appears at the modem port path, if any
    std::string port_at = modem_port;  // that path
    std::string control;       // file that appears at the control device path, if any
    const driver_standin* driver = nullptr;
    bool quick = false;        // the build that gives up after one silent second
    std::function<void()> after_setup;  // last, in the tool's process, before exec

    std::string reply() const { return dir / fs::path(reply_file).filename().string(); }

    process run(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return launch_inside(argv);
    }

    // A shell script in this world, with the tool first on its PATH as
    // `cellctl3`: the build's programs shown read-only in the reply file's
    // directory, which covers the build tree of a checkout below it.
    process run_script(const std::string& script) const
    {
        const char* const found = getenv("PATH");
        const fs::path programs = fs::path(reply_file).parent_path() / "programs";
        const std::string path = "PATH=" + programs.string() + ":" + (found != nullptr ? found : "/usr/bin:/bin");
        return launch_inside({"/bin/sh", "-c", script}, {path},
                             {{fs::path(program("cellctl3")).parent_path(), programs.filename()}});
    }

    std::string tool() const { return quick ? std::string(CELLCTL3_QUICK) : program("cellctl3"); }

    process launch_inside(const std::vector<std::string>& argv, std::vector<std::string> environment = {},
                          const std::vector<directory_binding>& shown = {}) const
    {
        return launch(argv, {.environment = std::move(environment), .before_exec = [this, shown] {
                                 umask(022);
                                 std::vector<file_binding> devices;
                                 if (!port.empty()) {
                                     devices.push_back({port, port_at});
                                 }
                                 if (!control.empty()) {
                                     devices.push_back({control, control_device});
                                 }
                                 private_directory(fs::path(modem_port).parent_path(), devices);
                                 bind_directory(dir.path(), fs::path(reply_file).parent_path(), false, shown);
                                 if (driver != nullptr) {
                                     driver->install();
                                 }
                                 if (after_setup) {
                                     after_setup();
                                 }
                             }});
    }
};

struct outcome {
    std::string status;
    std::string out;
    std::string err;
};

outcome finish(process& tool, duration timeout = 10s)
{
    const auto status = tool.wait(timeout);
    return {status ? exited(*status) : "still running", drain(tool.output.get(), 1s), drain(tool.errors.get(), 1s)};
}

// The simulator on a pty of its own; `path` is the port it answers on.
struct simulator {
    process sim;
    std::string path;

    explicit simulator(std::vector<std::string> knobs = {})
    {
        std::vector<std::string> argv{program("modem_sim")};
        argv.insert(argv.end(), knobs.begin(), knobs.end());
        sim = launch(argv);
        std::string seen;
        read_until(sim.output.get(), "\n", seen);
        path = seen.substr(0, seen.find('\n'));
    }
};

// The simulator's `knobs`, with every command line it hears logged to
// "heard" in `logs`.
std::vector<std::string> logged_to(const scratch_dir& logs, const std::vector<std::string>& knobs)
{
    std::vector<std::string> logged{"--log", logs / "heard"};
    logged.insert(logged.end(), knobs.begin(), knobs.end());
    return logged;
}

void write_text_file(const std::string& path, std::string_view text)
{
    const unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    write_all(file.get(), text);
}

// A record that the modem owes the port an answer since now, as an
// exchange leaves it.
void plant_answer_record(std::int64_t age_ms = 0)
{
    write_text_file(answer_record(), std::to_string(monotonic_ns() / 1'000'000 - age_ms) + "\n");
}

}  // namespace

TEST(Cellctl3Build, LeavesTheOpenersDebugLinesOut)
{
    const std::string tool = read_file(program("cellctl3"));
    const std::string terminal = read_file(program("varo_linkterm"));
    for (const char* text : {"DEBUG: (", "Try to open device", "Open uart with speed"}) {
        EXPECT_EQ(tool.find(text), std::string::npos) << text;
        EXPECT_NE(terminal.find(text), std::string::npos) << text;
    }
}

// Numbers and argument counts that ask for nothing: status 1, why and how
// on standard error, no device opened. A refused command 90 leaves no
// earlier reply in the reply file; anything else leaves it alone. Help is
// asked for: the usage on standard output, status 0.
TEST(Cellctl3Commands, RefusesWhatItDoesNotKnow)
{
    struct case_ {
        std::vector<std::string> arguments;
        std::string why;  // empty: help
        std::string reply;
    };
    const std::string no_number = "no such command number (1, 2 or 90)";
    const std::vector<case_> cases{
        {{}, "no command number", "stale\n"},
        {{"1", "a", "b"}, "too many arguments", "stale\n"},
        {{"0"}, no_number, "stale\n"},
        {{"-1"}, "-1: unknown option", "stale\n"},
        {{"abc"}, no_number, "stale\n"},
        {{"3"}, no_number, "stale\n"},
        {{"89"}, no_number, "stale\n"},
        {{"91"}, no_number, "stale\n"},
        {{"2x", "y", "z"}, "too many arguments", "stale\n"},
        {{"4294967297"}, no_number, "stale\n"},  // wraps to 1 where a reading overflows
        {{"90"}, "command 90 needs a command text", ""},
        {{"90", "AT", "AT"}, "too many arguments", ""},
        {{"-h"}, "", "stale\n"},
        {{"--help", "90"}, "", "stale\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        modem_world world;
        const serial_pty port = open_serial_pty();
        world.port = port.path;
        write_text_file(world.reply(), "stale\n");
        process tool = world.run(c.arguments);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.why.empty() ? 0 : 1));
        EXPECT_EQ(result.out, c.why.empty() ? usage_text : "");
        EXPECT_EQ(result.err, c.why.empty() ? "" : "cellctl3: " + c.why + "\n" + usage_text);
        EXPECT_EQ(hex_dump(drain(port.master.get(), 50ms)), "") << "something was sent";
        EXPECT_EQ(read_file(world.reply()), c.reply);
    }
}

// Each option, in each form, and each refused form. A refused one is
// named with why, then the usage, status 1, before anything is touched:
// the modem hears nothing and the reply file stays (but where command 90's
// text was refused). -o - writes the reply to standard output alone and
// touches no reply file; -o FILE replaces FILE instead of the reply file.
TEST(Cellctl3Options, EachOptionAndEachRefusedForm)
{
    const std::string mine = (fs::path(reply_file).parent_path() / "mine").string();
    const std::string not_seconds = ": not a whole number of seconds from 1";
    struct case_ {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string reply = "stale\n";
        std::string mine;  // empty: no such file
        std::string why;   // a refusal's
        std::vector<std::string> knobs = {};
        std::string port_at = modem_port;
    };
    const std::vector<case_> cases{
        {{"-o", "-", "90", "AT+CSQ"}, 0, "+CSQ: 20,99\n"},
        {{"--output", "-", "90", "AT+CSQ"}, 0, "+CSQ: 20,99\n"},
        {{"-o", mine, "90", "AT+CSQ"}, 0, "", "stale\n", "+CSQ: 20,99\n"},
        {{"--output=" + mine, "90", "AT+CSQ"}, 0, "", "stale\n", "+CSQ: 20,99\n"},
        {{"-ao", "-", "90", "ATI"}, 0, "Simulated 3G modem\nRevision: SIM-1.0\nOK\n"},
        {{"--all", "-o", "-", "90", "AT+CGMI"}, 0, "SIMULATOR\nOK\n"},
        {{"-p", "/dev/ttyACM0", "-o", "-", "90", "AT+CSQ"}, 0, "+CSQ: 20,99\n", "stale\n", "", "", {}, "/dev/ttyACM0"},
        {{"--port=/dev/ttyACM0", "90", "AT"}, 0, "", "OK\n", "", "", {}, "/dev/ttyACM0"},
        {{"-t", "1", "90", "AT+CSQ"}, ETIMEDOUT, "", "", "", "", {"--silent"}},
        {{"--timeout=1", "-o", "-", "90", "AT+CSQ"}, ETIMEDOUT, "", "stale\n", "", "", {"--silent"}},
        {{"-t1", "--", "90", "AT"}, 0, "", "OK\n"},
        // No port at the default path: the port opener's log lines too go
        // to standard error.
        {{"-o", "-", "90", "AT"}, ENOENT, "", "stale\n", "", "", {}, "/dev/ttyACM0"},
        {{"-x", "90", "AT"}, 1, "", "stale\n", "", "-x: unknown option"},
        {{"--bogus", "90", "AT"}, 1, "", "stale\n", "", "--bogus: unknown option"},
        {{"-t", "0", "90", "AT"}, 1, "", "stale\n", "", "-t 0" + not_seconds},
        {{"-t", "abc", "90", "AT"}, 1, "", "stale\n", "", "-t abc" + not_seconds},
        {{"--timeout=1.5", "90", "AT"}, 1, "", "stale\n", "", "--timeout=1.5" + not_seconds},
        {{"-t", "99999999999", "90", "AT"}, 1, "", "stale\n", "", "-t 99999999999" + not_seconds},
        {{"-t"}, 1, "", "stale\n", "", "-t: needs a value"},
        {{"--port"}, 1, "", "stale\n", "", "--port: needs a value"},
        {{"-a", "-o"}, 1, "", "stale\n", "", "-o: needs a value"},
        {{"--all=yes", "90", "AT"}, 1, "", "stale\n", "", "--all=yes: takes no value"},
        {{"-o", "", "90", "AT"}, 1, "", "stale\n", "", "-o: an empty value"},
        {{"90", "-o", "-", "AT"}, 1, "", "", "", "too many arguments"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const scratch_dir logs;
        simulator modem(logged_to(logs, c.knobs));
        modem_world world;
        world.port = modem.path;
        world.port_at = c.port_at;
        write_text_file(world.reply(), "stale\n");
        process tool = world.run(c.arguments);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.status)) << result.err;
        EXPECT_EQ(hex_dump(result.out), hex_dump(c.out));
        if (!c.why.empty()) {
            EXPECT_EQ(result.err, "cellctl3: " + c.why + "\n" + usage_text);
            EXPECT_EQ(read_file(logs / "heard"), "");
        }
        EXPECT_EQ(read_file(world.reply()), c.reply);
        const std::string mine_file = world.dir / "mine";
        EXPECT_EQ(fs::exists(mine_file) ? read_file(mine_file) : "", c.mine);
    }
}

// Requests 1 and 2 reach the driver with the plain number as request code
// and a full-width 0 as argument, whatever follows the number.
TEST(Cellctl3Driver, PassesRequestsToTheDriver)
{
    if (emulated) {
        GTEST_SKIP() << no_seccomp_under_emulation << " (the stand-in driver is one)";
    }
    struct case_ {
        std::vector<std::string> arguments;
        unsigned long code;
    };
    for (const case_& c : {case_{{"1"}, 1}, case_{{"2"}, 2}, case_{{"2", "ignored"}, 2}, case_{{"1abc"}, 1}}) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        modem_world world;
        world.control = world.dir / "driver-node";
        write_text_file(world.control, "");
        driver_standin driver;
        world.driver = &driver;
        process tool = world.run(c.arguments);
        const std::vector<driver_request> received = driver.serve();
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0));
        EXPECT_EQ(result.err, ok_text);
        EXPECT_EQ(result.out, "");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].device, control_device);
        EXPECT_EQ(received[0].code, c.code);
        EXPECT_EQ(received[0].argument, 0u);
    }
}

// A failed request is a failure: its error code as status, no OK text.
// Without the stand-in the kernel answers, on a character device whose
// driver knows no request 1; request 2 is the kernel's own FIGETBSZ, which
// needs a pointer, and never reaches a driver. User-mode emulation refuses
// both plain codes itself, with EFAULT.
TEST(Cellctl3Driver, ReportsFailedRequests)
{
    struct case_ {
        const char* request;
        bool standin;
        int error;
    };
    for (const case_& c : {case_{"1", false, emulated ? EFAULT : ENOTTY}, case_{"2", false, EFAULT},
                           case_{"1", true, EIO}}) {
        if (emulated && c.standin) {
            continue;
        }
        SCOPED_TRACE(c.request);
        modem_world world;
        world.control = "/dev/null";
        driver_standin driver;
        if (c.standin) {
            world.driver = &driver;
        }
        process tool = world.run({c.request});
        if (c.standin) {
            driver.serve(5s, c.error);
        }
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.error));
        EXPECT_EQ(result.err, "cellctl3: request " + std::string(c.request) + " failed: " + std::strerror(c.error) + "\n");
        EXPECT_EQ(result.out, "");
    }
    if (emulated) {
        GTEST_SKIP() << "the stand-in driver's failure not checked: " << no_seccomp_under_emulation;
    }
}

TEST(Cellctl3Driver, ReportsAMissingDeviceNode)
{
    modem_world world;
    process tool = world.run({"1"});
    const outcome result = finish(tool);
    EXPECT_EQ(result.status, exit_text(ENOENT));
    EXPECT_EQ(result.err, "open error!\n");
    EXPECT_EQ(result.out, "");
}

// Settings of the port at `path` (a pty's slave), read as a user of the
// port would.
termios port_settings(const std::string& path)
{
    const unique_fd port(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    termios settings{};
    tcgetattr(port.get(), &settings);
    return settings;
}

// The simulated modem answers as a real one, echo on, taking every byte it
// receives as input: it hears the command line once (the port's echo would
// hand it its own words back as another command), the port's own line
// processing turns its "\r\n" framing into line feeds, and the reply line
// lands in the reply file with one line feed, replacing what was there.
// The port keeps its settings as found, but for its echo, which is left
// off.
TEST(Cellctl3Exchange, LeavesTheReplyLineInTheReplyFile)
{
    struct case_ {
        std::vector<std::string> knobs;
        std::string command;
        std::string reply;
    };
    const std::vector<std::string> reports{"--report", "^RSSI:15", "--every", "100", "--before-reply", "+CREG: 1"};
    const std::vector<std::string> echo_off_and_reports{"--echo-off", "--report", "^RSSI:15", "--every", "100",
                                                        "--before-reply", "^MODE:5,4"};
    for (const case_& c : {case_{{}, "AT+CSQ", "+CSQ: 20,99\n"}, case_{{}, "AT", "OK\n"},
                           case_{{}, "AT+NOSUCH", "ERROR\n"}, case_{{}, "AT+COPS?", "+COPS: 0,0,\"Test Network\",2\n"},
                           case_{{"--delay", "300"}, "AT+CGSN", "356938035643809\n"},
                           case_{{"--echo-off"}, "AT+CSQ", "+CSQ: 20,99\n"}, case_{{"--echo-off"}, "AT", "OK\n"},
                           case_{reports, "AT+CSQ", "+CSQ: 20,99\n"}, case_{reports, "AT", "OK\n"},
                           case_{echo_off_and_reports, "AT+CREG?", "+CREG: 0,1\n"},
                           case_{echo_off_and_reports, "AT+NOSUCH", "ERROR\n"}}) {
        SCOPED_TRACE(testing::PrintToString(c.knobs) + " " + c.command);
        const scratch_dir logs;
        std::vector<std::string> knobs{"--log", logs / "heard"};
        knobs.insert(knobs.end(), c.knobs.begin(), c.knobs.end());
        // As a port has them after boot. (Opening the simulator's port to
        // read them would start its reports while the port still echoes.)
        const termios found = settings_of(open_serial_pty().master.get());
        simulator modem(knobs);
        modem_world world;
        world.port = modem.path;
        write_text_file(world.reply(), "a much longer stale reply from before\n");
        process tool = world.run({"90", c.command});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(world.reply()), c.reply);
        EXPECT_FALSE(eventually([&] { return lines_of(read_file(logs / "heard")).size() > 1; }, 300ms));
        EXPECT_EQ(read_file(logs / "heard"), c.command + "\n") << "the modem heard more than the command line";
        const termios after = port_settings(modem.path);
        EXPECT_EQ(after.c_lflag, found.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL)) << "echo not left off";
        EXPECT_EQ(after.c_iflag, found.c_iflag);
    }
}

// What the modem sends while no program has the port open (a report, the
// rest of an earlier answer) goes nowhere: not back to the modem, whose
// port's echo the last exchange left off, and not into the next reply.
TEST(Cellctl3Exchange, LinesSentWhileThePortWasClosedAreNoReply)
{
    const serial_pty port = open_serial_pty();
    modem_world world;
    world.port = port.path;
    process first = world.run({"90", "AT"});
    std::string heard;
    ASSERT_TRUE(read_until(port.master.get(), "\r", heard));
    write_all(port.master.get(), "AT\r\r\nOK\r\n");
    ASSERT_EQ(finish(first).status, exit_text(0));

    write_all(port.master.get(), "\r\n^RSSI:15\r\n\r\nOK\r\n");
    EXPECT_EQ(hex_dump(drain(port.master.get(), 100ms)), "") << "the port sent the modem's lines back";
    process second = world.run({"90", "AT+CSQ"});
    heard.clear();
    ASSERT_TRUE(read_until(port.master.get(), "\r", heard));
    write_all(port.master.get(), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    const outcome result = finish(second);
    EXPECT_EQ(result.status, exit_text(0)) << result.err;
    EXPECT_EQ(hex_dump(heard + drain(port.master.get(), 50ms)), hex_dump("AT+CSQ\r"));
    EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
}

// The command line on the wire is the text and one carriage return.
TEST(Cellctl3Exchange, SendsTheTextAndACarriageReturn)
{
    // A blank is no control character: set-up lines hold blanks.
    for (const std::string& text :
         {std::string("AT+CSQ"), std::string("ATE0 +CMEE=1"), std::string(" AT"), std::string(254, 'A')}) {
        SCOPED_TRACE(text.size());
        const serial_pty port = open_serial_pty();
        modem_world world;
        world.port = port.path;
        process tool = world.run({"90", text});
        std::string sent;
        EXPECT_TRUE(read_until(port.master.get(), "\r", sent)) << hex_dump(sent);
        write_all(port.master.get(), "\r\r\nOK\r\n");
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(sent, text + "\r");
        EXPECT_EQ(hex_dump(drain(port.master.get(), 100ms)), "") << "the reply went back to the modem";
        EXPECT_EQ(read_file(world.reply()), "OK\n");
    }
}

// Which line of what the modem sends is the reply, and which lines are the
// whole answer (-a): modem transcripts, as recorded from real modems, as a
// test plays them on the port, what the reply file then holds, and what
// the modem heard (the command line, nothing back). A modem may echo or
// not, and may put lines of its own (reports, RING) anywhere. A NUL byte
// is a byte like any other.
TEST(Cellctl3Exchange, FindsTheReplyAmongTheModemsLines)
{
    using namespace std::string_literals;
    std::string lines_256;
    for (int i = 0; i < 64; ++i) {
        lines_256 += "abc\n";
    }
    struct case_ {
        std::string name;
        std::string command;
        std::string modem;  // after the command line has arrived
        std::string reply;
        std::string whole;  // with -a
    };
    std::vector<case_> cases;
    // Each answer with the modem's echo on and off.
    for (const auto& [what, command, answer, reply, whole] :
         {std::tuple{"information", "AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "+CSQ: 20,99\n", "+CSQ: 20,99\nOK\n"},
          std::tuple{"OK alone", "AT", "\r\nOK\r\n", "OK\n", "OK\n"},
          std::tuple{"ERROR", "AT+NOSUCH", "\r\nERROR\r\n", "ERROR\n", "ERROR\n"},
          std::tuple{"error report", "AT+CPIN?", "\r\n+CME ERROR: 10\r\n", "+CME ERROR: 10\n", "+CME ERROR: 10\n"}}) {
        cases.push_back({"echo, "s + what, command, command + "\r"s + answer, reply, whole});
        cases.push_back({"no echo, "s + what, command, answer, reply, whole});
    }
    cases.insert(cases.end(), {
        {"report between echo and reply", "AT+CSQ", "AT+CSQ\r\r\n^RSSI:15\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n",
         "+CSQ: 20,99\n", "+CSQ: 20,99\nOK\n"},
        {"reports before the reply, no echo", "AT", "\r\n+CREG: 1\r\n\r\n^MODE:5,4\r\n\r\nRING\r\n\r\nOK\r\n", "OK\n",
         "OK\n"},
        {"report after the reply", "AT+CGMI", "AT+CGMI\r\r\nSIMULATOR\r\n\r\n^RSSI:15\r\n\r\nOK\r\n", "SIMULATOR\n",
         "SIMULATOR\nOK\n"},
        {"own line among reports", "AT+CREG?", "\r\n+CSQ: 11,99\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n", "+CREG: 0,1\n",
         "+CREG: 0,1\nOK\n"},
        {"own name asked in lower case", "at+csq", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "+CSQ: 20,99\n", "+CSQ: 20,99\nOK\n"},
        {"free text with a colon", "ATI", "ATI\r\r\nManufacturer: X\r\nModel: Y\r\nRevision: Z 1.0\r\n\r\nOK\r\n",
         "Manufacturer: X\n", "Manufacturer: X\nModel: Y\nRevision: Z 1.0\nOK\n"},
        {"a reply of two lines parted by a bare line feed", "AT", "\r\nfirst\nsecond\r\n\r\nOK\r\n", "first\nsecond\n",
         "first\nsecond\nOK\n"},
        {"256 bytes without a pair", "AT", "AT\r\r\n" + lines_256 + "\r\nOK\r\n", lines_256, lines_256 + "OK\n"},
        {"stored messages, a report and RING between them", "AT+CMGL=4",
         "AT+CMGL=4\r\r\n+CMGL: 1,1,,23\r\n0791947101670000\r\n\r\n^RSSI:15\r\n+CMGL: 2,1,,24\r\n0791947101670001\r\n"
         "\r\nRING\r\n\r\nOK\r\n",
         "+CMGL: 1,1,,23\n", "+CMGL: 1,1,,23\n0791947101670000\n+CMGL: 2,1,,24\n0791947101670001\nOK\n"},
        {"a network scan that ends in an error", "AT+COPS=?", "AT+COPS=?\r\r\n+CME ERROR: 30\r\n", "+CME ERROR: 30\n",
         "+CME ERROR: 30\n"},
        {"a NUL byte in the reply", "AT+CSQ", "\r\n+CSQ: 2\0,99\r\n\r\nOK\r\n"s, "+CSQ: 2\0,99\n"s,
         "+CSQ: 2\0,99\nOK\n"s},
    });
    for (const case_& c : cases) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(c.name + (whole ? ", -a" : ""));
            const serial_pty port = open_serial_pty();
            modem_world world;
            world.port = port.path;
            process tool = world.run(whole ? std::vector<std::string>{"-a", "90", c.command}
                                           : std::vector<std::string>{"90", c.command});
            std::string heard;
            ASSERT_TRUE(read_until(port.master.get(), "\r", heard));
            write_all(port.master.get(), c.modem);
            const outcome result = finish(tool);
            EXPECT_EQ(result.status, exit_text(0)) << result.err;
            EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump(whole ? c.whole : c.reply));
            EXPECT_EQ(heard + drain(port.master.get(), 50ms), c.command + "\r");
        }
    }
}

// A command text the buffer cannot hold, one that would end the line
// early or mean something else to the modem, and an empty or blank one (an
// unset variable in a script), are refused before anything is opened or
// sent, with why and how; the reply file holds no earlier reply.
TEST(Cellctl3Exchange, RefusesTextsThatAreNotOneCommandLine)
{
    const std::string too_long = "cellctl3: command text longer than 254 bytes\n" + usage_text;
    const std::string control = "cellctl3: command text holds a control character\n" + usage_text;
    const std::string empty = "cellctl3: command text is empty\n" + usage_text;
    struct case_ {
        std::string text;
        std::string message;
    };
    for (const case_& c : {case_{std::string(255, 'A'), too_long}, case_{"AT\r+CSQ", control},
                           case_{"AT+CSQ\n", control}, case_{"AT+CMGS=\"1\"\x1a", control}, case_{"\x1b", control},
                           case_{"AT\t", control}, case_{"AT\x7f", control}, case_{"", empty}, case_{"   ", empty}}) {
        SCOPED_TRACE(hex_dump(c.text.substr(0, 16)));
        const serial_pty port = open_serial_pty();
        modem_world world;
        world.port = port.path;
        write_text_file(world.reply(), "stale\n");
        process tool = world.run({"90", c.text});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(1));
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(hex_dump(drain(port.master.get(), 50ms)), "");
        EXPECT_EQ(read_file(world.reply()), "");
    }
}

// A modem that is missing, silent or gone makes the exchange fail with the
// system's error code, and the reply file holds only what this exchange
// captured as it came: never a reply from before.
TEST(Cellctl3Exchange, FailsWhenTheModemDoesNotAnswer)
{
    struct case_ {
        const char* name;
        std::vector<std::string> knobs;  // no simulator when empty and not `plain_file`
        bool simulated;
        bool plain_file;
        int error;
        std::string reply;
    };
    const std::vector<case_> cases{
        {"no port", {}, false, false, ENOENT, ""},
        {"port is not a terminal", {}, false, true, ENOTTY, ""},
        {"silent modem", {"--silent"}, true, false, ETIMEDOUT, ""},
        // Lines the modem sends unprompted do not put the deadline off.
        {"reports but no answer", {"--silent", "--report", "^RSSI:15", "--every", "100"}, true, false, ETIMEDOUT, ""},
        // Gone after the first line of a reply, before its blank line.
        {"hang-up in the reply", {"--raw", "AT+CSQ\\r\\r\\nfirst\\nsecond\\r\\n", "--hang-up-after", "15"}, true, false,
         EIO, "first\n"},
        {"hang-up before the reply", {"--hang-up-after", "0"}, true, false, EIO, ""},
        // Cut short by the timeout: what had come of the reply, as it came.
        {"timeout in the reply", {"--raw", "AT+CSQ\\r\\r\\n+CSQ: 2\\x00"}, true, false, ETIMEDOUT,
         std::string("+CSQ: 2\0", 8)},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        modem_world world;
        world.quick = true;
        std::optional<simulator> modem;
        if (c.simulated) {
            modem.emplace(c.knobs);
            world.port = modem->path;
        }
        if (c.plain_file) {
            world.port = world.dir / "plain";
            write_text_file(world.port, "");
        }
        write_text_file(world.reply(), "stale\n");
        process tool = world.run({"90", "AT+CSQ"});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.error));
        EXPECT_EQ(result.err, "cellctl3: " + modem_port + ": " + std::strerror(c.error) + "\n");
        EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump(c.reply));
    }
}

// Every one-byte read, the tool's reads of the port, fails with `error`, as
// a port's driver may fail them; the loader's and the C library's larger
// reads go through.
void fail_port_reads(int error)
{
    const unsigned int fail = SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA);
    const sock_filter body[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, fail),
    };
    load_seccomp_filter(body);
}

// A read of the port that fails for another reason than "try again" or
// "interrupted" ends the exchange at once, with that error's status: it is
// not waited out to the deadline.
TEST(Cellctl3Exchange, EndsOnAFailedRead)
{
    if (emulated) {
        GTEST_SKIP() << no_seccomp_under_emulation;
    }
    simulator modem;
    modem_world world;
    world.port = modem.path;
    world.quick = true;
    world.after_setup = [] { fail_port_reads(ENXIO); };
    process tool = world.run({"90", "AT+CSQ"});
    const outcome result = finish(tool);
    EXPECT_EQ(result.status, exit_text(ENXIO));
    EXPECT_EQ(result.err, "cellctl3: " + modem_port + ": " + std::strerror(ENXIO) + "\n");
    EXPECT_EQ(read_file(world.reply()), "");
}

// The reply file lives in a shared directory: a link planted at its name is
// replaced, never written through nor looked through (a link to a
// directory is no directory at the name), and the file is created 0644
// less the umask.
TEST(Cellctl3Exchange, ReplacesALinkPlantedAtTheReplyFile)
{
    for (const bool to_directory : {false, true}) {
        SCOPED_TRACE(to_directory ? "link to a directory" : "link to a file");
        simulator modem;
        modem_world world;
        world.port = modem.path;
        const std::string victim = world.dir / "victim";
        if (to_directory) {
            fs::create_directory(victim);
        }
        else {
            write_text_file(victim, "precious\n");
        }
        fs::create_symlink(fs::path(reply_file).parent_path() / "victim", world.reply());
        process tool = world.run({"90", "AT+CSQ"});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        if (to_directory) {
            EXPECT_TRUE(fs::is_empty(victim));
        }
        else {
            EXPECT_EQ(read_file(victim), "precious\n");
        }
        struct stat reply {};
        ASSERT_EQ(lstat(world.reply().c_str(), &reply), 0);
        EXPECT_TRUE(S_ISREG(reply.st_mode));
        EXPECT_EQ(reply.st_mode & 07777, 0644u);
        EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(world.dir.path()), fs::directory_iterator()), 2)
            << "a temporary file was left behind";
    }
}

// Exchanges started at once on one port take turns: the modem sees whole
// command lines one after the other, and each exchange gets its own reply,
// also after one that left lines unread (the second line of ATI's reply
// comes with blank lines around it).
TEST(Cellctl3Exchange, TakesTurnsOnTheSamePort)
{
    const scratch_dir logs;
    const std::string log = logs / "commands";
    simulator modem({"--delay", "20", "--log", log});
    struct case_ {
        std::string command;
        std::string reply;
    };
    const std::vector<case_> cases{
        {"ATI", "Simulated 3G modem\n"},
        {"AT+CSQ", "+CSQ: 20,99\n"},
        {"AT", "OK\n"},
        {"ATI", "Simulated 3G modem\n"},
        {"AT+CGMI", "SIMULATOR\n"},
        {"AT+CGMM", "SIM-3G\n"},
        {"AT+CGSN", "356938035643809\n"},
        {"ATI", "Simulated 3G modem\n"},
        {"AT+CIMI", "001010123456789\n"},
        {"AT+COPS?", "+COPS: 0,0,\"Test Network\",2\n"},
        {"AT+CREG?", "+CREG: 0,1\n"},
        {"AT+CPIN?", "+CPIN: READY\n"},
        {"AT+NOSUCH", "ERROR\n"},
    };
    std::vector<modem_world> worlds(cases.size());
    std::vector<process> tools;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        worlds[i].port = modem.path;
        write_text_file(worlds[i].reply(), "stale\n");
        tools.push_back(worlds[i].run({"90", cases[i].command}));
    }
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        const outcome result = finish(tools[i], 30s);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(hex_dump(read_file(worlds[i].reply())), hex_dump(cases[i].reply));
        sent.push_back(cases[i].command);
    }
    std::vector<std::string> received = lines_of(read_file(log));
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent) << "the modem saw command lines mixed";
}

// A set-up script's usual start: echo off, then the questions, then echo
// back on. Each exchange gets its own reply at once, with the modem's echo
// on or off.
TEST(Cellctl3Exchange, AnswersRightWithTheModemsEchoSwitched)
{
    simulator modem({"--report", "^RSSI:15", "--every", "300"});
    struct case_ {
        std::string command;
        std::string reply;
    };
    for (const case_& c : {case_{"ATE0", "OK\n"}, case_{"AT+CSQ", "+CSQ: 20,99\n"}, case_{"AT", "OK\n"},
                           case_{"ATE1", "OK\n"}, case_{"AT+CSQ", "+CSQ: 20,99\n"}, case_{"ATI", "Simulated 3G modem\n"}}) {
        SCOPED_TRACE(c.command);
        modem_world world;
        world.port = modem.path;
        process tool = world.run({"90", c.command});
        const outcome result = finish(tool, 5s);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump(c.reply));
    }
}

// A command that makes the modem wait for a text (the SMS prompt, in the
// shapes modems give it) ends the exchange at once, with its own status
// and the prompt as the reply line; the modem is taken out of text entry
// with ESC, never Ctrl-Z (which would send the message), so that the next
// exchange is answered as a command. A modem that does not answer ESC
// changes nothing of that.
TEST(Cellctl3Exchange, EndsAtTheTextPrompt)
{
    const std::string send_sms = "AT+CMGS=\"+4912345\"";
    struct case_ {
        std::vector<std::string> knobs;
        std::string reply;
        bool answers_escape = true;
    };
    for (const case_& c : {case_{{}, "> \n"}, case_{{"--echo-off"}, "> \n"}, case_{{"--prompt", ">\\r\\n"}, ">\n"},
                           case_{{"--echo-off", "--prompt", "\\r\\n>\\r\\n"}, ">\n"},
                           case_{{"--raw", "\\r\\n> "}, "> \n", false}}) {
        SCOPED_TRACE(testing::PrintToString(c.knobs));
        const scratch_dir logs;
        simulator modem(logged_to(logs, c.knobs));
        modem_world world;
        world.port = modem.path;
        world.quick = true;  // a prompt taken for a reply still arriving would end in 110
        process tool = world.run({"90", send_sms});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(EOPNOTSUPP));
        EXPECT_EQ(result.err,
                  "cellctl3: the command wants a text (SMS) this tool cannot send; cancelled\n");
        EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump(c.reply));
        if (!c.answers_escape) {
            continue;
        }

        process next = world.run({"90", "AT+CSQ"});
        const outcome answered = finish(next);
        EXPECT_EQ(answered.status, exit_text(0)) << answered.err;
        EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
        EXPECT_EQ(read_file(logs / "heard"), send_sms + "\n<ESC>\nAT+CSQ\n");
    }
}

// Registration reports switched on (AT+CREG=2 or =1) carry the command's
// own name: a report before the answer is skipped by its shape, the answer
// (mode first) kept, with reports at a steady pace or right before every
// answer, echo on or off. With reports off the answer is as before.
TEST(Cellctl3Exchange, TellsRegistrationReportsFromTheAnswer)
{
    struct case_ {
        const char* name;
        std::vector<std::string> knobs;
        std::string mode;
        std::string answer;
    };
    const std::string mode_2_report = "+CREG: 1,\"0007\",\"0D0A\"";
    const std::vector<case_> cases{
        {"mode 2, reports every 50 ms, echo off", {"--echo-off", "--registration-every", "50"}, "2",
         "+CREG: 2,1,\"0007\",\"0D0A\"\n"},
        {"mode 2, reports every 50 ms, echo on", {"--registration-every", "50"}, "2", "+CREG: 2,1,\"0007\",\"0D0A\"\n"},
        {"mode 2, a report before each answer", {"--echo-off", "--before-reply", mode_2_report}, "2",
         "+CREG: 2,1,\"0007\",\"0D0A\"\n"},
        {"mode 1, a report before each answer", {"--before-reply", "+CREG: 1"}, "1", "+CREG: 1,1\n"},
        {"reports off", {"--registration-every", "50"}, "0", "+CREG: 0,1\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        simulator modem(c.knobs);
        modem_world world;
        world.port = modem.path;
        process set = world.run({"90", "AT+CREG=" + c.mode});
        EXPECT_EQ(finish(set).status, exit_text(0));
        EXPECT_EQ(read_file(world.reply()), "OK\n") << "a report taken for the set command's answer";
        int answered = 0;
        for (int round = 0; round < 20; ++round) {
            process tool = world.run({"90", "AT+CREG?"});
            const outcome result = finish(tool);
            answered += result.status == exit_text(0) && read_file(world.reply()) == c.answer;
        }
        EXPECT_EQ(answered, 20) << "exchanges of 20 answered with " << c.answer;
    }
}

// The README's idiom for overlapping scripts: the call and the read of the
// reply file inside one lock of their own. 20 scripts at once, each asking
// a question whose answer is its own (an S-register set and read on one
// line), each read their own reply.
TEST(Cellctl3Exchange, OverlappingScriptsReadTheirOwnReplyUnderOneLock)
{
    if (access("/usr/bin/flock", X_OK) != 0 && access("/bin/flock", X_OK) != 0) {
        GTEST_SKIP() << "no flock(1) here (a busybox without its flock applet)";
    }
    simulator modem;
    modem_world world;
    world.port = modem.path;
    const std::string lock = fs::path(reply_file).parent_path() / "modem.lock";
    std::vector<process> scripts;
    for (int i = 0; i < 20; ++i) {
        const std::string value = std::to_string(100 + i);
        scripts.push_back(world.run_script("flock " + lock + " sh -c 'cellctl3 90 ATS7=" + value + "S7? && cat " +
                                           reply_file + "'"));
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const outcome result = finish(scripts[static_cast<std::size_t>(i)], 30s);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(result.out, std::to_string(100 + i) + "\n");
    }
}
// Runs the rest of the tool's set-up as an ordinary user.
void become(uid_t user)
{
    if (setgid(user) != 0 || setuid(user) != 0) {
        _exit(127);
    }
}

// The README's example scripts, as the README has them, each outcome told
// apart: the reply on standard output (a reply line, a reply cut at 256
// bytes, which has no line feed, the modem's ERROR, a modem gone, a port
// this account may not open), and with the shared reply file (the same,
// and a reply file that cannot be written).
std::string readme_script(std::string_view first_line)
{
    const std::string readme = read_file(std::string(VARO_SOURCE_DIR) + "/README.md");
    const std::size_t start = readme.find(first_line);
    const std::size_t end = readme.find("\n    esac\n", start);
    EXPECT_NE(start, std::string::npos) << first_line;
    EXPECT_NE(end, std::string::npos);
    return start == std::string::npos ? "false" : readme.substr(start, end + 10 - start);
}

TEST(Cellctl3Exchange, ReadmeExamplesReadTheReply)
{
    const std::string on_output = readme_script("    csq=$(cellctl3 -o - 90 AT+CSQ)\n");
    const std::string in_file = readme_script("    cellctl3 90 AT+CSQ\n    status=$?");
    const std::string long_signal(300, '7');
    struct case_ {
        const std::string& script;
        std::vector<std::string> knobs;
        std::string out;
        std::string err;
        bool reply_directory = false;
        bool as_nobody = false;
    };
    for (const case_& c :
         {case_{on_output, {}, "signal 20,99\n", ""},
          case_{on_output, {"--raw", "\\r\\n+CSQ: " + long_signal + "\\r\\n\\r\\nOK\\r\\n"},
                "signal " + long_signal.substr(0, 256 - 6) + "\n", ""},
          case_{on_output, {"--raw", "\\r\\nERROR\\r\\n"}, "", "the modem answered: ERROR\n"},
          case_{on_output, {"--hang-up-after", "0"}, "", "the modem port hung up\n"},
          case_{on_output, {}, "", "no permission on the modem port\n", false, true},
          case_{in_file, {}, "signal 20,99\n", ""},
          case_{in_file, {"--raw", "\\r\\n+CSQ: " + long_signal + "\\r\\n\\r\\nOK\\r\\n"},
                "signal " + long_signal.substr(0, 256 - 6) + "\n", ""},
          case_{in_file, {"--raw", "\\r\\nERROR\\r\\n"}, "", "the modem answered: ERROR\n"},
          case_{in_file, {"--hang-up-after", "0"}, "", "the modem port hung up\n"},
          case_{in_file, {}, "", "the reply file cannot be written\n", true}}) {
        SCOPED_TRACE(c.script.substr(4, 10) + ": " + c.out.substr(0, 20) + c.err);
        simulator modem(c.knobs);
        modem_world world;
        world.port = modem.path;
        if (c.reply_directory) {
            fs::create_directory(world.reply());
        }
        if (c.as_nobody) {
            chmod(modem.path.c_str(), 0600);
            chmod(world.dir.path().c_str(), 01777);
            world.after_setup = [] { become(65534); };
        }
        process tool = world.run_script(c.script);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0));
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
    }
}

const std::string busy_text = "cellctl3: " + modem_port + ": the modem port is in use by another program\n";

// The same, naming the process that has the port open (by its flock, or
// without a lock).
std::string busy_text_by(pid_t holder)
{
    return busy_text.substr(0, busy_text.size() - 1) + " (process " + std::to_string(holder) + ")\n";
}

// The same, naming the process whose lock file holds the port, and the file.
std::string busy_text_naming(pid_t holder)
{
    return busy_text.substr(0, busy_text.size() - 1) + " (process " + std::to_string(holder) + "): lock file " +
           lock_directory + "/LCK.." + fs::path(modem_port).filename().string() + "\n";
}

// An exchange that cannot get the port while another one holds it gives up
// after the reply timeout with a status of its own (not the silent modem's),
// says why, and leaves no earlier reply in the reply file.
TEST(Cellctl3Exchange, GivesUpOnABusyPort)
{
    const serial_pty port = open_serial_pty();
    modem_world holder;
    holder.port = port.path;
    process first = holder.run({"90", "AT"});
    std::string sent;
    ASSERT_TRUE(read_until(port.master.get(), "\r", sent));

    modem_world world;
    world.quick = true;
    world.port = port.path;
    write_text_file(world.reply(), "stale\n");
    process second = world.run({"90", "AT+CSQ"});
    const outcome result = finish(second);
    EXPECT_EQ(result.status, exit_text(EBUSY));
    EXPECT_EQ(result.err, busy_text_naming(first.pid));
    EXPECT_EQ(read_file(world.reply()), "");
    EXPECT_EQ(hex_dump(drain(port.master.get(), 50ms)), "") << "the second command reached the modem";

    write_all(port.master.get(), "AT\r\r\nOK\r\n");
    EXPECT_EQ(finish(first).status, exit_text(0));
    EXPECT_EQ(read_file(holder.reply()), "OK\n");
}

// Another program reading the modem's port that takes no lock at all holds
// it all the same: the exchange waits for it as for one that locks, sends
// nothing, and gives up naming it.
TEST(Cellctl3Exchange, WaitsForAReaderOfThePortThatTakesNoLock)
{
    simulator modem({"--echo-off"});
    process other = launch({"/bin/sh", "-c", "exec cat < \"$0\" > /dev/null", modem.path});
    ASSERT_TRUE(eventually([&] { return !holders_of(modem.path).empty(); }));
    modem_world world;
    world.quick = true;
    world.port = modem.path;
    process tool = world.run({"90", "AT+CSQ"});
    const outcome result = finish(tool, 5s);
    EXPECT_EQ(result.status, exit_text(EBUSY));
    EXPECT_EQ(result.err, busy_text_by(other.pid));
}

// A terminal open on the modem's port holds it for the whole session: an
// exchange waits for it as for another exchange, gives up the same way (the
// port in use by another program, the terminal named), and sends nothing
// meanwhile. Once the terminal is gone the port is free.
TEST(Cellctl3Exchange, WaitsForATerminalOnThePort)
{
    simulator modem;
    process terminal = launch({program("varo_linkterm"), modem.path}, {.mode = stdio_mode::terminal});
    std::string screen;
    ASSERT_TRUE(read_until(terminal.terminal.get(), "Open Uart and set baud rate OK!!\r\n", screen)) << screen;

    modem_world world;
    world.quick = true;
    world.port = modem.path;
    process tool = world.run({"90", "AT+CSQ"});
    const outcome result = finish(tool);
    EXPECT_EQ(result.status, exit_text(EBUSY));
    // Either of its processes, which both have the port open.
    EXPECT_TRUE(result.err.starts_with(busy_text.substr(0, busy_text.size() - 1) + " (process ")) << result.err;
    EXPECT_FALSE(read_until(terminal.terminal.get(), "+CSQ", screen, 300ms)) << "the modem heard the command";

    write_all(terminal.terminal.get(), "%");
    ASSERT_TRUE(terminal.wait(5s));
    process again = world.run({"90", "AT+CSQ"});
    EXPECT_EQ(finish(again).status, exit_text(0));
    EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
}

// A lock file on the modem port (busybox microcom's, naming a live
// process): the exchange waits for it as for a held port, sending nothing,
// and goes on once it is gone. A stale one (its process gone) is taken over
// at once. The exchange's own lock file stands while it has the port, and
// is gone after it.
TEST(Cellctl3Exchange, HonoursLockFilesOnThePort)
{
    const std::string lock = lock_directory + "/LCK.." + fs::path(modem_port).filename().string();
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    for (const pid_t holder : {getpid(), gone}) {
        SCOPED_TRACE(holder == gone ? "stale" : "live");
        const serial_pty port = open_serial_pty();
        modem_world world;
        world.port = port.path;
        write_text_file(lock, std::to_string(holder) + "\n");
        process tool = world.run({"90", "AT+CSQ"});
        if (holder != gone) {
            EXPECT_FALSE(tool.wait(300ms)) << "the exchange did not wait";
            EXPECT_EQ(hex_dump(drain(port.master.get(), 10ms)), "") << "the modem heard the command";
            unlink(lock.c_str());
        }
        std::string sent;
        ASSERT_TRUE(read_until(port.master.get(), "\r", sent));
        const std::string ours = std::to_string(tool.pid);
        EXPECT_EQ(read_file(lock), std::string(10 - ours.size(), ' ') + ours + "\n") << "not the exchange's own";
        write_all(port.master.get(), "AT+CSQ\r\r\n+CSQ: 20,99\r\n");
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
        EXPECT_FALSE(fs::exists(lock)) << "the lock file is left";
    }
}

// A lock file that names a live process past the reply timeout: the port
// is busy, and the message names the process holding it.
TEST(Cellctl3Exchange, NamesTheProgramALockFileHoldsThePortFor)
{
    const std::string lock = lock_directory + "/LCK.." + fs::path(modem_port).filename().string();
    const serial_pty port = open_serial_pty();
    modem_world world;
    world.quick = true;
    world.port = port.path;
    write_text_file(lock, "  " + std::to_string(getpid()) + "\n");
    process tool = world.run({"90", "AT+CSQ"});
    const outcome result = finish(tool);
    unlink(lock.c_str());
    EXPECT_EQ(result.status, exit_text(EBUSY));
    EXPECT_EQ(result.err, busy_text_naming(getpid()));
    EXPECT_EQ(hex_dump(drain(port.master.get(), 10ms)), "") << "the modem heard the command";
}

// Unmounts a directory the test mounted, before its scratch directory goes.
struct unmount_at_end {
    std::string path;
    ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
};

// Fills the tmpfs at `directory`: every byte, or every inode.
void fill_up(const std::string& directory, bool inodes)
{
    if (inodes) {
        for (int i = 0; unique_fd(open((directory + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644)).valid();
             ++i) {
        }
        return;
    }
    const unique_fd filler(open((directory + "/filler").c_str(), O_WRONLY | O_CREAT, 0644));
    const std::string block(4096, 'x');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    while (write(filler.get(), block.data(), 1) > 0) {
    }
}

// A reply file that cannot be written is found out before the command is
// sent: the modem hears nothing, the status says why, and nothing of the
// tool's is left beside it. A read-only directory cannot be touched (the
// reply from before stays); in a directory without an inode left the reply
// file, the caller's own, is emptied in place; a directory without a byte
// left (and no reply from before, whose room the new one would take) takes
// an empty reply file, but no reply: its room is held before sending.
TEST(Cellctl3Exchange, ReportsAReplyFileItCannotWrite)
{
    const std::string no_room = "cellctl3: " + reply_file + ": no room for the reply, command not sent: " +
                                std::strerror(ENOSPC) + "\n";
    struct case_ {
        const char* name;
        int error;
        std::string message;
        std::string reply;
    };
    const std::vector<case_> cases{
        {"read-only", EROFS,
         "cellctl3: " + reply_file + ": cannot be replaced, command not sent: " + std::strerror(EROFS) + "\n", "stale\n"},
        {"no byte left", ENOSPC, no_room, ""},
        {"no inode left", ENOSPC, no_room, ""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view name = c.name;
        const pid_t check = fork();
        ASSERT_GE(check, 0);
        if (check == 0) {
            // The mounts live in a mount namespace of this child alone. The
            // child ends once the check's objects are gone: the simulator
            // stopped, the mount and the scratch directory removed.
            [&] {
                const scratch_dir logs;
                simulator modem({"--log", logs / "heard"});
                modem_world world;
                world.port = modem.path;
                const unmount_at_end unmount{world.dir.path()};
                if (name == "read-only") {
                    write_text_file(world.reply(), "stale\n");
                    bind_directory(world.dir.path(), world.dir.path(), true);
                }
                else {
                    small_tmpfs(world.dir.path(), 16384, name == "no inode left" ? 16 : 0);
                    if (name == "no inode left") {
                        write_text_file(world.reply(), "stale\n");
                    }
                    fill_up(world.dir.path(), name == "no inode left");
                }
                process tool = world.run({"90", "AT+CSQ"});
                const outcome result = finish(tool);
                EXPECT_EQ(result.status, exit_text(c.error));
                EXPECT_EQ(result.err, c.message);
                EXPECT_EQ(read_file(world.reply()), c.reply);
                EXPECT_EQ(read_file(logs / "heard"), "") << "the modem ran a command whose reply had no room";
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(world.dir.path())) {
                    if (!entry.path().filename().string().starts_with("filler")) {
                        names.push_back(entry.path().filename());
                    }
                }
                EXPECT_EQ(names, std::vector<std::string>{fs::path(reply_file).filename()});
            }();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(check, &status, 0), check);
        EXPECT_EQ(exited(status), exit_text(0)) << "see the failures above";
    }
}

// A reply file that could not be replaced (a directory at its name, another
// user's file in a sticky directory as /tmp is, a directory the tool may
// not write) is found out before the command is sent: the modem hears
// nothing, the status is the system's error code (another user's file: a
// refused permission, never the usage error's 1), what stands at the name
// stays. Checked against the same user's file in the same sticky directory,
// which is replaced.
TEST(Cellctl3Exchange, FindsOutBeforeSendingThatTheReplyFileCannotBeReplaced)
{
    constexpr uid_t user = 65534;
    constexpr uid_t other_user = 65533;
    struct case_ {
        const char* name;
        mode_t directory_mode;
        bool directory_at_name;
        uid_t file_owner;
        int error;  // 0: replaced
    };
    for (const case_& c : {case_{"directory at its name", 01777, true, user, EISDIR},
                           case_{"another user's file, sticky directory", 01777, false, other_user, EACCES},
                           case_{"no right to create", 0755, false, user, EACCES},
                           case_{"own file, sticky directory", 01777, false, user, 0}}) {
        SCOPED_TRACE(c.name);
        const scratch_dir logs;
        simulator modem({"--log", logs / "heard"});
        ASSERT_EQ(chmod(modem.path.c_str(), 0666), 0);
        modem_world world;
        world.port = modem.path;
        world.after_setup = [] { become(user); };
        if (c.directory_at_name) {
            fs::create_directory(world.reply());
        }
        else {
            write_text_file(world.reply(), "stale\n");
            ASSERT_EQ(chown(world.reply().c_str(), c.file_owner, c.file_owner), 0);
        }
        ASSERT_EQ(chmod(world.dir.path().c_str(), c.directory_mode), 0);
        process tool = world.run({"90", "AT+CSQ"});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.error)) << result.err;
        if (c.error == 0) {
            EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
            EXPECT_EQ(read_file(logs / "heard"), "AT+CSQ\n");
            continue;
        }
        EXPECT_EQ(result.err, c.file_owner == other_user
                                  ? "cellctl3: " + reply_file + ": another account's file in a sticky directory, command not sent\n"
                                  : "cellctl3: " + reply_file + ": cannot be replaced, command not sent: " +
                                        std::strerror(c.error) + "\n");
        EXPECT_EQ(read_file(logs / "heard"), "") << "the modem ran a command whose result was lost";
        EXPECT_EQ(fs::is_directory(world.reply()), c.directory_at_name);
        EXPECT_EQ(std::distance(fs::directory_iterator(world.dir.path()), fs::directory_iterator()), 1)
            << "a trial file was left behind";
    }
}

// Ended by a signal in the middle of an exchange: the status says so, the
// port has its settings as found (canonical input back), the reply file
// holds what had come of the reply, as it came, and nothing is left beside
// it; the port's record of an answer nobody read is
// left for the next exchange to settle.
TEST(Cellctl3Exchange, EndsCleanlyOnASignal)
{
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        const serial_pty port = open_serial_pty();
        const termios found = settings_of(port.master.get());
        modem_world world;
        world.port = port.path;
        write_text_file(world.reply(), "stale\n");
        process tool = world.run({"90", "AT+CSQ"});
        std::string sent;
        ASSERT_TRUE(read_until(port.master.get(), "\r", sent));
        write_all(port.master.get(), "AT+CSQ\r\r\n+CSQ: 2");  // half a reply
        kill(tool.pid, signal_number);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, signal_text(signal_number));
        if (!emulated) {  // qemu-user reports a signal that dumps core (SIGQUIT) on standard error
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(read_file(world.reply()), "+CSQ: 2") << "not as it came";
        EXPECT_EQ(settings_of(port.master.get()).c_lflag, found.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL))
            << "canonical input not back";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(world.dir.path())) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        const std::string reply_name = fs::path(reply_file).filename();
        EXPECT_EQ(names, (std::vector<std::string>{reply_name}));
        EXPECT_TRUE(fs::exists(answer_record())) << "no record of the answer owed";
        fs::remove(answer_record());
    }
}

// ---------------------------------------------------------------------------
// An earlier command's late answer, the exit statuses, closed pipes.

// An exchange that ended without its answer (its own timeout, a signal,
// SIGKILL) leaves the modem answering late: a modem finishes the command it
// is on before it reads the next line, so the late answer comes while the
// next exchange listens. The next exchange still gets its own answer, at
// once after the late one, with the modem's echo on or off; the modem
// heard each command line once, and nothing is left beside the reply file,
// even by SIGKILL.
TEST(Cellctl3Exchange, NeverTakesAnEarlierCommandsLateAnswer)
{
    struct case_ {
        const char* name;
        int signal_number;  // 0: the tool's own timeout
    };
    for (const case_& c : {case_{"own timeout", 0}, case_{"SIGTERM", SIGTERM}, case_{"SIGKILL", SIGKILL}}) {
        for (const bool echo_off : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (echo_off ? ", echo off" : ", echo on"));
            const scratch_dir logs;
            std::vector<std::string> knobs{"--log", logs / "heard", "--delay", "2500", "--delay-only", "AT+CGSN"};
            if (echo_off) {
                knobs.push_back("--echo-off");
            }
            simulator modem(knobs);
            modem_world world;
            world.port = modem.path;
            world.quick = c.signal_number == 0;
            process first = world.run({"90", "AT+CGSN"});
            if (c.signal_number != 0) {
                ASSERT_TRUE(eventually([&] { return read_file(logs / "heard") == "AT+CGSN\n"; }));
                kill(first.pid, c.signal_number);
            }
            const outcome ended = finish(first);
            EXPECT_EQ(ended.status, c.signal_number == 0 ? exit_text(ETIMEDOUT) : signal_text(c.signal_number));
            world.quick = false;
            process second = world.run({"90", "AT+CSQ"});
            const outcome result = finish(second);
            EXPECT_EQ(result.status, exit_text(0)) << result.err;
            EXPECT_EQ(read_file(world.reply()), "+CSQ: 20,99\n");
            EXPECT_EQ(read_file(logs / "heard"), "AT+CGSN\nAT+CSQ\n");
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(world.dir.path())) {
                names.push_back(entry.path().filename());
            }
            EXPECT_EQ(names, std::vector<std::string>{fs::path(reply_file).filename()}) << "left behind";
        }
    }
}

// The statuses the man page lists, each with the one thing it means: one
// row each, the run that gives it and what the tool says. The list and the
// rows are kept in step.
std::vector<int> statuses_in_the_man_page()
{
    const std::string page = read_file(std::string(VARO_SOURCE_DIR) + "/docs/cellctl3.1");
    const std::size_t start = page.find(".SH EXIT STATUS\n");
    const std::size_t end = page.find("\n.SH ", start + 1);
    std::vector<int> statuses;
    for (std::size_t at = page.find(".TP\n", start); at < end; at = page.find(".TP\n", at + 1)) {
        const std::string entry = page.substr(at + 4, page.find('\n', at + 4) - at - 4);
        if (entry.find_first_not_of("0123456789") == std::string::npos) {
            statuses.push_back(std::stoi(entry));
        }
    }
    return statuses;
}

TEST(Cellctl3Statuses, EachStatusMeansOneThing)
{
    constexpr uid_t user = 65534;
    const std::string port_text = "cellctl3: " + modem_port + ": ";
    struct row {
        int status;
        std::vector<std::string> arguments;
        std::vector<std::string> knobs;  // the simulator's; none for {"none"}
        std::string err;
        std::function<unique_fd(modem_world&)> setup = [](modem_world&) { return unique_fd(); };
    };
    const std::vector<row> rows{
        {0, {"90", "AT+CSQ"}, {}, ""},
        {1, {"90"}, {}, "cellctl3: command 90 needs a command text\n" + usage_text},
        {ENOENT, {"90", "AT+CSQ"}, {"none"}, port_text + std::strerror(ENOENT) + "\n"},
        {EIO, {"90", "AT+CSQ"}, {"--hang-up-after", "0"}, port_text + std::strerror(EIO) + "\n"},
        {EACCES, {"90", "AT+CSQ"}, {},
         "cellctl3: " + reply_file + ": another account's file in a sticky directory, command not sent\n",
         [](modem_world& world) {
             write_text_file(world.reply(), "root's\n");
             chmod(world.dir.path().c_str(), 01777);
             chmod(world.port.c_str(), 0666);
             world.after_setup = [] { become(user); };
             return unique_fd();
         }},
        {EBUSY, {"90", "AT+CSQ"}, {}, busy_text_by(getpid()),
         [](modem_world& world) {
             unique_fd holder(open(world.port.c_str(), O_RDWR | O_NOCTTY));
             flock(holder.get(), LOCK_EX);
             return holder;
         }},
        {EISDIR, {"90", "AT+CSQ"}, {},
         "cellctl3: " + reply_file + ": cannot be replaced, command not sent: " + std::strerror(EISDIR) + "\n",
         [](modem_world& world) {
             fs::create_directory(world.reply());
             return unique_fd();
         }},
        {ENOSPC, {"90", "AT+CSQ"}, {},
         "cellctl3: " + reply_file + ": no room for the reply, command not sent: " + std::strerror(ENOSPC) + "\n",
         [](modem_world& world) {
             world.after_setup = [] {
                 const std::string directory = fs::path(reply_file).parent_path();
                 small_tmpfs(directory, 16384);
                 fill_up(directory, false);
             };
             return unique_fd();
         }},
        {EOPNOTSUPP, {"90", "AT+CMGS=\"+4912345\""}, {},
         "cellctl3: the command wants a text (SMS) this tool cannot send; cancelled\n"},
        {ETIMEDOUT, {"90", "AT+CSQ"}, {"--silent"}, port_text + std::strerror(ETIMEDOUT) + "\n"},
        {EALREADY, {"90", "AT+CSQ"}, {"--silent"},
         port_text + "the modem did not finish an earlier command, command not sent\n",
         [](modem_world&) {
             plant_answer_record();
             return unique_fd();
         }},
    };
    std::vector<int> listed = statuses_in_the_man_page();
    std::vector<int> tried;
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        tried.push_back(r.status);
        std::optional<simulator> modem;
        modem_world world;
        world.quick = true;
        if (r.knobs != std::vector<std::string>{"none"}) {
            modem.emplace(r.knobs);
            world.port = modem->path;
        }
        const unique_fd held = r.setup(world);
        process tool = world.run(r.arguments);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(r.status));
        EXPECT_EQ(result.err, r.err);
    }
    std::sort(listed.begin(), listed.end());
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(listed, tried) << "the man page's EXIT STATUS and the statuses the tool gives differ";
}

// A closed standard output and error (a pipe whose reader has gone) lose
// the text, never the status nor the reply file: no SIGPIPE decides.
TEST(Cellctl3Exchange, AClosedPipeLosesOnlyTheText)
{
    struct case_ {
        std::vector<std::string> arguments;
        bool port;
        int status;
        std::string reply;
    };
    for (const case_& c : {case_{{"90", "AT+CSQ"}, false, ENOENT, ""},
                           case_{{"90", "AT+CMGS=\"+4912345\""}, true, EOPNOTSUPP, "> \n"},
                           case_{{"90", " "}, true, 1, ""}}) {
        SCOPED_TRACE(c.arguments[1]);
        std::optional<simulator> modem;
        modem_world world;
        world.quick = true;
        if (c.port) {
            modem.emplace();
            world.port = modem->path;
        }
        write_text_file(world.reply(), "stale\n");
        world.after_setup = [] {
            int ends[2];
            if (pipe(ends) != 0) {
                _exit(127);
            }
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
            dup2(ends[1], STDERR_FILENO);
        };
        process tool = world.run(c.arguments);
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(c.status));
        EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump(c.reply));
    }
}

// ---------------------------------------------------------------------------
// The world around an exchange: what another program, another account or an
// earlier exchange left on the port, the modem, its lock directory or beside
// the reply file. One row each: the event, then `cellctl3 -t 3 90 AT+CSQ`,
// which must get its own answer at once, the modem having heard each
// command line once; then the port has its settings as the event left
// them, but for echo, which is left off, and no record of an answer owed
// is left.

struct event_world {
    const scratch_dir& logs;
    simulator& modem;
    modem_world& world;
};

struct event_row {
    const char* name;
    std::vector<std::string> knobs;  // the simulator's
    std::function<void(event_world&)> event;
    std::string heard;  // the command lines the modem heard; "-": not checked
};

// Sets the port's line as another program would leave it.
std::function<void(event_world&)> port_left(std::function<void(termios&)> change)
{
    return [change](event_world& at) {
        const unique_fd port(open(at.modem.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        termios settings{};
        tcgetattr(port.get(), &settings);
        change(settings);
        tcsetattr(port.get(), TCSANOW, &settings);
    };
}

// The modem answers AT+CGSN half a second late: an exchange of it, killed
// by SIGKILL once the modem heard it, as `user` (0: root). Returns it
// unreaped.
process killed_exchange(event_world& at, uid_t user = 0)
{
    modem_world as;
    as.port = at.modem.path;
    if (user != 0) {
        chmod(at.modem.path.c_str(), 0666);
        as.after_setup = [user] { become(user); };
    }
    process first = as.run({"-o", "-", "90", "AT+CGSN"});
    EXPECT_TRUE(eventually([&] { return read_file(at.logs / "heard") == "AT+CGSN\n"; }));
    kill(first.pid, SIGKILL);
    return first;
}

// Another exchange, which cannot get the port within a second while the
// late answer comes, gives up (or, where the holder is known to be dead,
// gets it). The late answer is kept for the next exchange either way.
void exchange_gives_up(event_world& at, std::initializer_list<int> statuses)
{
    at.world.quick = true;
    process waiting = at.world.run({"-o", "-", "90", "AT+CSQ"});
    at.world.quick = false;
    const std::string status = finish(waiting).status;
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](int s) { return status == exit_text(s); }))
        << status;
}

const std::vector<std::string> late_cgsn{"--delay", "500", "--delay-only", "AT+CGSN"};

TEST(Cellctl3Events, EachEventLeavesTheExchangeItsOwnAnswer)
{
    const std::vector<event_row> rows{
        {"port left raw", {}, port_left([](termios& t) { cfmakeraw(&t); }), "AT+CSQ\n"},
        {"port left -icrnl", {}, port_left([](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); }),
         "AT+CSQ\n"},
        {"port left inlcr ocrnl onlret ixon", {"--echo-off"}, port_left([](termios& t) {
             t.c_iflag |= INLCR | IXON;
             t.c_oflag |= OCRNL | ONLRET;
         }),
         "AT+CSQ\n"},
        {"another account's killed exchange", late_cgsn,
         [](event_world& at) {
             process first = killed_exchange(at, 65534);
             EXPECT_EQ(finish(first).status, signal_text(SIGKILL));
         },
         "AT+CGSN\nAT+CSQ\n"},
        {"a late answer while another exchange waits and gives up (live holder)", late_cgsn,
         [](event_world& at) {
             process first = killed_exchange(at);
             finish(first);
             // A live program's lock file: the waiting exchange never opens
             // the port, whose last close would drop what it received.
             const std::string lock = lock_directory + "/LCK.." + fs::path(modem_port).filename().string();
             write_text_file(lock, std::to_string(getpid()) + "\n");
             exchange_gives_up(at, {EBUSY});
             unlink(lock.c_str());
         },
         "AT+CGSN\nAT+CSQ\n"},
        {"holder dead but not reaped; a late answer while another exchange waits and gives up", late_cgsn,
         [](event_world& at) {
             process first = killed_exchange(at);
             const std::string stat = "/proc/" + std::to_string(first.pid) + "/stat";
             ASSERT_TRUE(eventually([&] { return read_file(stat).find(") Z ") != std::string::npos; }));
             exchange_gives_up(at, {EBUSY, 0});
             finish(first);
         },
         "-"},
        {"record older than the timeout", {}, [](event_world&) { plant_answer_record(3001); }, "AT+CSQ\n"},
        {"a record planted: one exchange waits it out", {},
         [](event_world& at) {
             plant_answer_record();
             process waiting = at.world.run({"-t", "1", "-o", "-", "90", "AT"});
             EXPECT_EQ(finish(waiting).status, exit_text(EALREADY));
         },
         "AT+CSQ\n"},
        {"a directory planted at the next reply's name", {},
         [](event_world& at) { fs::create_directory(at.world.reply() + ".next"); }, "AT+CSQ\n"},
    };
    for (const event_row& row : rows) {
        SCOPED_TRACE(row.name);
        const scratch_dir logs;
        simulator modem(logged_to(logs, row.knobs));
        modem_world world;
        world.port = modem.path;
        chmod(world.dir.path().c_str(), 01777);
        event_world at{logs, modem, world};
        row.event(at);
        const termios left = port_settings(modem.path);
        process tool = world.run({"-t", "3", "90", "AT+CSQ"});
        const outcome result = finish(tool);
        EXPECT_EQ(result.status, exit_text(0)) << result.err;
        EXPECT_EQ(hex_dump(read_file(world.reply())), hex_dump("+CSQ: 20,99\n"));
        if (row.heard != "-") {
            EXPECT_EQ(read_file(logs / "heard"), row.heard);
        }
        const termios after = port_settings(modem.path);
        EXPECT_EQ(after.c_iflag, left.c_iflag);
        EXPECT_EQ(after.c_oflag, left.c_oflag);
        EXPECT_EQ(after.c_lflag, left.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL));
        EXPECT_FALSE(fs::exists(answer_record())) << "a record of an answer owed is left";
        fs::remove(answer_record());
    }
}
