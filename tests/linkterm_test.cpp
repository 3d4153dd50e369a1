// The terminal program end to end: the real binary, a pty as the serial
// device, a second pty (or pipes, or a file) as the user's terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "monotonic_clock.h"
#include "sandbox.h"

using namespace harness;

namespace {

const std::string linkterm = program("varo_linkterm");

std::vector<std::string> opening_lines(const std::string& path, int speed)
{
    return {
        "DEBUG: (util.cpp, #): open_device: Try to open device " + path + "!",
        "DEBUG: (util.cpp, #): set_baud: Open uart with speed " + std::to_string(speed),
        "DEBUG: (varo_linkterm.cpp, #): main: Open Uart and set baud rate OK!!",
    };
}

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::vector<std::string> end_of_input_lines{
    "DEBUG: (util.cpp, #): getche: fd 0 ERROR",
    "DEBUG: (varo_linkterm.cpp, #): input_command: file closed!!",
    "DEBUG: (varo_linkterm.cpp, #): main: Exiting Varo's linkterm",
};

const std::vector<std::string> escape_lines{
    "DEBUG: (varo_linkterm.cpp, #): input_command: User entered the escape code.",
    "DEBUG: (varo_linkterm.cpp, #): input_command: Exiting program!",
    "DEBUG: (varo_linkterm.cpp, #): main: Exiting Varo's linkterm",
};

// The keyboard process sits in its read, the user's terminal in key mode.
bool keyboard_waiting(int terminal)
{
    return eventually([&] { return (settings_of(terminal).c_lflag & (ICANON | ECHO)) == 0; });
}

// A user's terminal before the program starts: a fresh pty's settings.
termios fresh_terminal()
{
    const serial_pty pty = open_serial_pty();
    return settings_of(pty.master.get());
}

// The terminal `found` in key mode: every key reaches the program as typed
// and at once, unechoed (Enter as CR, Ctrl-C, Ctrl-\, Ctrl-S, Ctrl-Q and
// Ctrl-Z as keys); output processing as found.
termios key_mode(termios found)
{
    found.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG);
    found.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR | IXON | IXOFF);
    found.c_cc[VMIN] = 1;
    found.c_cc[VTIME] = 0;
    return found;
}

// Which of the line's modes (input, output and local flags, control
// characters) differ between `wanted` and `now`. Empty when none does.
std::string modes_differ(const termios& wanted, const termios& now)
{
    std::string differences;
    auto check = [&](bool same, const char* what) {
        if (!same) {
            differences += std::string(what) + " ";
        }
    };
    check(now.c_iflag == wanted.c_iflag, "input flags");
    check(now.c_oflag == wanted.c_oflag, "output flags");
    check(now.c_lflag == wanted.c_lflag, "local flags");
    check(std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(wanted.c_cc)), "control characters");
    return differences;
}

// What differs between the port's settings `now` and those the session
// hands back: the settings found with echo off (ECHO, ECHONL), the speed
// and RTS/CTS set. Empty when nothing does.
std::string differs_from_handed_back(termios found, const termios& now, speed_t speed = B115200)
{
    found.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    std::string differences = modes_differ(found, now);
    if ((now.c_cflag & CRTSCTS) == 0) {
        differences += "RTS/CTS ";
    }
    if (cfgetospeed(&now) != speed) {
        differences += "speed ";
    }
    return differences;
}

// What keeps the port `now` from relaying the device's bytes as sent (echo,
// line editing, signal characters, CR/LF translation, software flow
// control), or what relaying changed that it must not (output processing,
// speed, RTS/CTS).
std::string not_relaying(const termios& found, const termios& now)
{
    std::string faults;
    auto check = [&](bool right, const char* what) {
        if (!right) {
            faults += std::string(what) + " ";
        }
    };
    check((now.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0, "local modes");
    check((now.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0, "input translation");
    check(now.c_cc[VMIN] == 1 && now.c_cc[VTIME] == 0, "VMIN/VTIME");
    check((now.c_iflag & (IXON | IXOFF | IXANY)) == 0, "XON/XOFF");
    check(now.c_oflag == found.c_oflag, "output flags");
    check((now.c_cflag & CRTSCTS) != 0 && cfgetospeed(&now) == B115200, "speed or RTS/CTS");
    return faults;
}

// What a line with output processing as after boot (onlcr) puts out for
// `bytes`: each line feed as CR LF. The user's terminal shows the device's
// bytes so; the port sends the keys so.
std::string with_crlf(std::string_view bytes)
{
    std::string shown;
    for (const char c : bytes) {
        if (c == '\n') {
            shown += '\r';
        }
        shown += c;
    }
    return shown;
}

// Where a large transfer `got` first differs from what was `wanted`.
std::string first_difference(const std::string& got, const std::string& wanted)
{
    const auto at = std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end()).first - got.begin();
    return std::to_string(got.size()) + " of " + std::to_string(wanted.size()) + " bytes; the first difference at " +
           std::to_string(at);
}

// Everything the program shows until both of its processes are gone: a pty
// master reads EIO once the last holder of its slave has closed it.
std::string screen_until_gone(process& program)
{
    return drain(program.terminal.get(), 5s);
}

// The program with the user's terminal on a pty, the port open and the
// keyboard process waiting for a key.
struct interactive_run {
    serial_pty device = open_serial_pty();
    termios port_found = settings_of(device.master.get());  // as a port has them after boot
    process program;
    std::string screen;

    // `set_terminal` runs in the program's process before it starts: the
    // user's terminal as another program left it. `after_job` runs in the
    // session leader once the program has ended, as the shell's next read.
    explicit interactive_run(std::function<void()> set_terminal = {}, std::function<void()> after_job = {},
                             std::vector<std::string> options = {})
    {
        std::vector<std::string> argv{linkterm};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(device.path);
        program = launch(argv, {.mode = stdio_mode::terminal, .before_exec = set_terminal, .after_job = after_job});
    }
    // Both lines in their session modes, the opening lines shown.
    [[nodiscard]] bool ready()
    {
        // The whole line: its line end must not be taken for relayed bytes.
        return read_until(program.terminal.get(), "Open Uart and set baud rate OK!!\r\n", screen) &&
               keyboard_waiting(program.terminal.get()) &&
               eventually([&] { return not_relaying(port_found, settings_of(device.master.get())).empty(); });
    }
    // The relay process: the port's other holder. -1 if there is none.
    [[nodiscard]] pid_t relay()
    {
        std::vector<pid_t> holders;
        const bool found = eventually([&] {
            holders = holders_of(device.path);
            std::erase(holders, program.job);
            return holders.size() == 1;
        });
        return found ? holders.front() : -1;
    }
};

}  // namespace

// The arguments choose device and speed; with the input at its end at once,
// the program reports the end of input and stops. Standard output is a file:
// every line comes out once although the program forks with lines written.
TEST(LinktermArguments, ChooseDeviceAndSpeed)
{
    struct case_ {
        std::vector<std::string> arguments;  // "DEVICE" stands for the pty
        int speed;
    };
    const std::vector<case_> cases{
        {{"DEVICE"}, 115200},
        {{"DEVICE", "9600"}, 9600},
        {{"DEVICE", "9600", "57600"}, 9600},
        {{"DEVICE", " +921600"}, 921600},
    };
    for (const case_& c : cases) {
        if (emulated && c.speed == 921600) {
            continue;
        }
        const serial_pty device = open_serial_pty();
        std::vector<std::string> argv{linkterm};
        for (const std::string& argument : c.arguments) {
            argv.push_back(argument == "DEVICE" ? device.path : argument);
        }
        SCOPED_TRACE(testing::PrintToString(argv));
        const scratch_dir dir;
        process program = launch(argv, {.mode = stdio_mode::output_file, .output_file = dir / "out"});
        program.close_input();
        const auto status = program.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ("", lines_match(read_file(dir / "out"), opening_lines(device.path, c.speed) + end_of_input_lines));
        const termios settings = settings_of(device.master.get());
        const speed_t wanted = c.speed == 115200 ? B115200 : c.speed == 9600 ? B9600 : B921600;
        EXPECT_EQ(cfgetospeed(&settings), wanted);
        EXPECT_EQ(settings.c_cflag & CRTSCTS, CRTSCTS);
    }
    if (emulated) {
        GTEST_SKIP() << no_921600_under_emulation;
    }
}

// Without arguments the program opens /dev/ttyUSB0 at 115200. The test runs
// it in a mount namespace of its own where that path is the test's pty.
TEST(LinktermArguments, DefaultsToTheFirstUsbPort)
{
    const serial_pty device = open_serial_pty();
    process program = launch({linkterm}, {.before_exec = [&] {
                                              private_directory("/dev", {{device.path, "/dev/ttyUSB0"}});
                                          }});
    program.close_input();
    const auto status = program.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(0));
    EXPECT_EQ("", lines_match(drain(program.output.get()), opening_lines("/dev/ttyUSB0", 115200) + end_of_input_lines));
    const termios settings = settings_of(device.master.get());
    EXPECT_EQ(cfgetospeed(&settings), B115200);
}

// A device that cannot be opened or configured: the lines in order, and a
// failing status.
TEST(LinktermArguments, ReportsADeviceThatCannotBeUsed)
{
    const scratch_dir dir;
    const std::string file = dir / "plain";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    const serial_pty device = open_serial_pty();
    const std::string missing = dir / "missing";
    auto opening = [](const std::string& path) {
        return "DEBUG: (util.cpp, #): open_device: Try to open device " + path + "!";
    };
    const std::string unsupported = "ERROR: (util.cpp, #): set_baud: Cannot set Baud Rate!!";
    const std::string baud_failed = "ERROR: (util.cpp, #): open_device: Set Baud rate failed!!";
    auto speeds = [](const std::string& speed) {
        return "ERROR: (options.cpp, #): report_refused_speed: Speed " + speed +
               " is not supported; the speeds are 9600 19200 38400 57600 115200 230400 460800 921600 bit/s";
    };
    const std::string open_failed = "ERROR: (varo_linkterm.cpp, #): main: Open device failed !!";
    struct case_ {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    const std::vector<case_> cases{
        {{missing},
         {opening(missing), "ERROR: (util.cpp, #): open_device: cannot open uart " + missing + ", fd is -1",
          "ERROR: (util.cpp, #): open_device: No such file or directory", open_failed}},
        {{file, "115200"},
         {opening(file), "ERROR: (util.cpp, #): set_baud: Cannot get attr i=-1", baud_failed, open_failed}},
        {{file, "4800"}, {opening(file), unsupported, baud_failed, speeds("4800"), open_failed}},
        {{device.path, "0"}, {opening(device.path), unsupported, baud_failed, speeds("0"), open_failed}},
        {{device.path, "fast"}, {opening(device.path), unsupported, baud_failed, speeds("fast"), open_failed}},
        // 2^32 + 9600: an int that wraps would land on a listed speed.
        {{device.path, "4294976896"},
         {opening(device.path), unsupported, baud_failed, speeds("4294976896"), open_failed}},
    };
    for (const case_& c : cases) {
        std::vector<std::string> argv{linkterm};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(testing::PrintToString(argv));
        process program = launch(argv);
        const auto status = program.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(1));
        EXPECT_EQ("", lines_match(drain(program.output.get()), c.lines));
    }
    const termios settings = settings_of(device.master.get());
    EXPECT_EQ(cfgetospeed(&settings), B38400) << "a refused speed touched the device";
}

// The options: -h and --help show the usage, the keys, how to suspend and
// the statuses; every refused option or escape key says why, with status
// 1, before the device is opened (the pty's settings untouched, "DEVICE"
// standing for it); "--" ends the options, so that a device's name may
// start with '-'.
TEST(LinktermArguments, ReadsTheOptionsAndRefusesWhatIsWrong)
{
    const std::string usage = "usage: varo_linkterm [-r] [-e KEY] [--] [device [speed]]  (default /dev/ttyUSB0 115200)";
    auto refused = [](const std::string& option, const std::string& why) {
        return "ERROR: (options.cpp, #): refuse: Option " + option + " " + why + " (" + linkterm +
               " -h shows the usage)";
    };
    auto not_a_key = [](const std::string& key) {
        return "ERROR: (options.cpp, #): take_option: Escape key '" + key + "' is not one character, nor ^ and one (^] ^x)";
    };
    struct case_ {
        std::vector<std::string> arguments;
        int status;
        std::string line;  // the first line shown
    };
    const std::vector<case_> cases{
        {{"-h"}, 0, usage},
        {{"--help", "DEVICE"}, 0, usage},
        {{"-rh"}, 0, usage},
        {{"-x", "DEVICE"}, 1, refused("-x", "is unknown")},
        {{"-rx", "DEVICE"}, 1, refused("-x", "is unknown")},
        {{"--escapes=~", "DEVICE"}, 1, refused("--escapes", "is unknown")},
        {{"--reconnect=yes", "DEVICE"}, 1, refused("--reconnect", "takes no value")},
        {{"-e"}, 1, refused("-e", "needs a value")},
        {{"--escape"}, 1, refused("--escape", "needs a value")},
        {{"-e", "", "DEVICE"}, 1, not_a_key("")},
        {{"--escape=", "DEVICE"}, 1, not_a_key("")},
        {{"-e", "ab", "DEVICE"}, 1, not_a_key("ab")},
        {{"-e", "^1", "DEVICE"}, 1, not_a_key("^1")},
        {{"-e^]]", "DEVICE"}, 1, not_a_key("^]]")},
        {{"--", "-odd-name"}, 1, "DEBUG: (util.cpp, #): open_device: Try to open device -odd-name!"},
    };
    const serial_pty device = open_serial_pty();
    for (const case_& c : cases) {
        std::vector<std::string> argv{linkterm};
        for (const std::string& argument : c.arguments) {
            argv.push_back(argument == "DEVICE" ? device.path : argument);
        }
        SCOPED_TRACE(testing::PrintToString(argv));
        process program = launch(argv);
        program.close_input();
        const auto status = program.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(c.status));
        const std::string shown = drain(program.output.get());
        const std::vector<std::string> lines = lines_of(shown);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("", lines_match(lines.front(), {c.line}));
        if (c.status == 0) {
            for (const std::string about : {"% (or KEY) ends", "never sent", "kill -TSTP", "Exit status: 0", "3 device hung up"}) {
                EXPECT_NE(shown.find(about), std::string::npos) << "the usage does not say " << about;
            }
        }
    }
    const termios settings = settings_of(device.master.get());
    EXPECT_EQ(cfgetospeed(&settings), B38400) << "a refused option let the device be set";
}

// The escape key chosen with -e, in each form: it ends the session and is
// not sent, nor what follows it; '%' is then an ordinary key.
TEST(LinktermKeys, TheChosenEscapeKeyEndsTheSession)
{
    struct case_ {
        std::vector<std::string> options;
        std::string key;
    };
    const std::vector<case_> cases{
        {{"-e", "~"}, "~"},
        {{"-e", "^]"}, "\x1d"},
        {{"-e", "^x"}, "\x18"},
        {{"-e^X"}, "\x18"},
        {{"--escape", "^?"}, "\x7f"},
        {{"--escape=^]"}, "\x1d"},
        {{"-re", "^@"}, std::string(1, '\0')},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        interactive_run run({}, {}, c.options);
        ASSERT_TRUE(run.ready()) << run.screen;
        const int device = run.device.master.get();
        std::string sent;
        write_all(run.program.terminal.get(), "date +%s\r");
        EXPECT_TRUE(read_until(device, "date +%s\r", sent)) << hex_dump(sent);
        write_all(run.program.terminal.get(), "50% off" + c.key + "rest");
        const auto status = run.program.wait(5s);
        ASSERT_TRUE(status) << "the escape key did not end the session";
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ(hex_dump(sent + drain(device, 100ms)), hex_dump("date +%s\r50% off"));
    }
}

// Typed keys reach the device untranslated, device bytes reach the screen,
// and '%' ends the program without being sent.
TEST(LinktermSession, RelaysBothWaysAndEndsOnTheEscapeCode)
{
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    const int terminal = run.program.terminal.get();
    const int device = run.device.master.get();

    EXPECT_EQ(not_relaying(run.port_found, settings_of(device)), "");
    write_all(device, "+CSQ: 20,99\r\n");
    EXPECT_TRUE(read_until(terminal, "+CSQ: 20,99\r\r\n", run.screen)) << hex_dump(run.screen);
    EXPECT_EQ(not_relaying(run.port_found, settings_of(device)), "") << "changed after a relayed line";

    const std::string keys = std::string("AT") + '\x00' + '\xff' + "~";
    write_all(terminal, keys);
    std::string sent;
    EXPECT_TRUE(read_until(device, keys, sent)) << hex_dump(sent);
    EXPECT_EQ(modes_differ(key_mode(fresh_terminal()), settings_of(terminal)), "") << "between two keys";

    write_all(terminal, "%AT");
    const auto status = run.program.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(0));
    run.screen += screen_until_gone(run.program);
    EXPECT_NE(run.screen.find("Exiting Varo's linkterm"), std::string::npos) << run.screen;
    EXPECT_EQ(hex_dump(sent + drain(device, 100ms)), hex_dump(keys))
        << "the escape code, later keys or an echo reached the device";
    EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(terminal)), "");
    EXPECT_TRUE(holders_of(run.device.path).empty());
    EXPECT_EQ(differs_from_handed_back(run.port_found, settings_of(device)), "");
    write_all(device, "AT\r");
    EXPECT_EQ(hex_dump(drain(device, 100ms)), "") << "the port echoes after the session";
}

// A flood from the device reaches the screen byte for byte, and nothing of
// it goes back to the device: text lines framed by "\r\n", and every byte
// value, those a port in its own mode would take for line editing, a
// signal, a line end or flow control included. The screen is the user's
// terminal, or a file.
TEST(LinktermSession, ShowsAFloodFromTheDeviceAsSent)
{
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) {
        text += "line " + std::to_string(i) + ": +CSQ: 20,99 and the rest of a long line of text\r\n";
    }
    std::string every_byte;
    while (every_byte.size() < 100000) {
        for (int value = 0; value < 256; ++value) {
            every_byte += static_cast<char>(value);
        }
        every_byte += "\r\n";
    }
    struct case_ {
        const char* name;
        const std::string& bytes;
    };
    for (const case_& c : {case_{"text lines", text}, case_{"every byte value", every_byte}}) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("screen on the user's terminal");
            interactive_run run;
            ASSERT_TRUE(run.ready()) << run.screen;
            const int device = run.device.master.get();
            const std::string wanted = with_crlf(c.bytes);
            const std::string shown = pump(device, c.bytes, run.program.terminal.get(), wanted.size());
            EXPECT_TRUE(shown == wanted) << "shown: " << first_difference(shown, wanted);
            EXPECT_EQ(hex_dump(drain(device, 200ms)), "") << "bytes went back to the device";
            write_all(run.program.terminal.get(), "%");
            ASSERT_TRUE(run.program.wait(5s));
            EXPECT_EQ(differs_from_handed_back(run.port_found, settings_of(device)), "");
        }
        {
            SCOPED_TRACE("screen in a file");
            const serial_pty device = open_serial_pty();
            const scratch_dir dir;
            process program = launch({linkterm, device.path},
                                     {.mode = stdio_mode::output_file, .output_file = dir / "out"});
            const std::string ready_line = "Open Uart and set baud rate OK!!\n";
            ASSERT_TRUE(eventually([&] { return read_file(dir / "out").find(ready_line) != std::string::npos; }));
            write_all(device.master.get(), c.bytes);
            const auto relayed_from = read_file(dir / "out").find(ready_line) + ready_line.size();
            EXPECT_TRUE(eventually([&] { return read_file(dir / "out").size() >= relayed_from + c.bytes.size(); }));
            EXPECT_EQ(hex_dump(drain(device.master.get(), 200ms)), "") << "bytes went back to the device";
            program.close_input();
            ASSERT_TRUE(program.wait(5s));
            const std::string out = read_file(dir / "out");
            EXPECT_TRUE(out.compare(relayed_from, c.bytes.size(), c.bytes) == 0) << "the file differs";
            EXPECT_EQ("", lines_match(out.substr(std::min(out.size(), relayed_from + c.bytes.size())),
                                      end_of_input_lines));
        }
    }
}

// Piped input is sent to its end, byte for byte; the escape key ('%', or
// the one -e chose) ends the program there, and what follows stays in the
// pipe for its next reader.
TEST(LinktermSession, SendsPipedInput)
{
    struct case_ {
        std::string input;
        std::string sent;
        std::vector<std::string> ending;
        std::string rest;
        std::string escape_key = "%";
    };
    const std::vector<case_> cases{
        {std::string{"ATZ\r\x00\xff\x03", 7}, std::string{"ATZ\r\x00\xff\x03", 7}, end_of_input_lines, ""},
        {"AT%I\r", "AT", escape_lines, "I\r"},
        {"abc%def", "abc", escape_lines, "def"},
        {"50% off\x1d%rest", "50% off", escape_lines, "%rest", "^]"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(hex_dump(c.input));
        const serial_pty device = open_serial_pty();
        const termios port_found = settings_of(device.master.get());
        const scratch_dir dir;
        // The program, then the next reader of the same input.
        process program = launch({"/bin/sh", "-c", "\"$0\" -e \"$3\" \"$1\" && cat > \"$2\"", linkterm, device.path,
                                  dir / "rest", c.escape_key});
        write_all(program.input.get(), c.input);
        program.close_input();
        const auto status = program.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ(hex_dump(drain(device.master.get(), 100ms)), hex_dump(c.sent));
        EXPECT_EQ("", lines_match(drain(program.output.get()), opening_lines(device.path, 115200) + c.ending));
        EXPECT_EQ(hex_dump(read_file(dir / "rest")), hex_dump(c.rest));
        EXPECT_EQ(differs_from_handed_back(port_found, settings_of(device.master.get())), "");
    }
}

// Reads what the user's terminal still holds once the program has gone, as
// the shell's next read would (the shell reads keys one by one, without
// waiting for a line), and keeps it in `path`; then puts the terminal's
// settings back. Runs in the session leader.
std::function<void()> shell_reads_into(const std::string& path)
{
    return [path] {
        termios found{};
        tcgetattr(STDIN_FILENO, &found);
        termios keys = found;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 0;
        keys.c_cc[VTIME] = 3;  // 0.3 s without a key ends the reading
        tcsetattr(STDIN_FILENO, TCSANOW, &keys);
        const unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
            if (write(out.get(), buffer, static_cast<std::size_t>(got)) != got) {
                break;
            }
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &found);
    };
}

// A paste reaches the device whole: the bytes a terminal in canonical mode
// would take for line editing (DEL, Ctrl-U, Ctrl-W, Ctrl-V) included, and
// the user's terminal echoes none of it.
TEST(LinktermKeys, APasteReachesTheDeviceWhole)
{
    std::string paste;
    for (int i = 0; paste.size() < 24000; ++i) {
        paste += "set line " + std::to_string(i) + " a\x7f b\x15 c\x17 d\x16 e\x7f\x7f end\n";
    }
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    const int terminal = run.program.terminal.get();
    const int device = run.device.master.get();
    const std::string wanted = with_crlf(paste);
    const std::string received = pump(terminal, paste, device, wanted.size());
    EXPECT_TRUE(received == wanted) << "received: " << first_difference(received, wanted);
    EXPECT_EQ(hex_dump(drain(terminal, 200ms)), "") << "shown on the screen, though the device sent nothing";
    write_all(terminal, "%");
    ASSERT_TRUE(run.program.wait(5s));
}

// '%' ends the session: keys before it are sent, nothing after it is, and
// nothing after it reaches the shell that reads the terminal next, also
// while a long paste is still arriving in pieces.
TEST(LinktermKeys, NothingAfterTheEscapeCodeReachesTheShell)
{
    struct case_ {
        const char* name;
        std::vector<std::string> pieces;  // written 20 ms apart
    };
    const std::string later_piece = "echo LOCAL-SHELL-RAN-THIS; date +%s\n" + std::string(900, 'x') + "\n";
    const std::vector<case_> cases{
        {"one write", {"abc%def"}},
        {"a paste still arriving", std::vector<std::string>{"abc%s; echo LOCAL-SHELL-RAN-THIS\n"} +
                                       std::vector<std::string>(15, later_piece)},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir;
        const serial_pty device = open_serial_pty();
        process program = launch({linkterm, device.path},
                                 {.mode = stdio_mode::terminal, .after_job = shell_reads_into(dir / "shell")});
        std::string screen;
        ASSERT_TRUE(read_until(program.terminal.get(), "Open Uart and set baud rate OK!!\r\n", screen) &&
                    keyboard_waiting(program.terminal.get()));
        for (const std::string& piece : c.pieces) {
            write_all(program.terminal.get(), piece);
            std::this_thread::sleep_for(20ms);
        }
        const auto status = program.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ(hex_dump(drain(device.master.get(), 100ms)), hex_dump("abc"));
        EXPECT_EQ(hex_dump(read_file(dir / "shell")), "") << "the shell read keys meant for the device";
    }
}

// The device's XON and XOFF bytes are data: shown like any other, and one
// from line noise never stops the keys on their way to the device.
TEST(LinktermSession, ShowsFlowControlBytesAndKeepsTheKeysGoing)
{
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    const int terminal = run.program.terminal.get();
    const int device = run.device.master.get();
    for (const std::string noise : {"a\x13" "b\x11" "c", "garbage\x13more"}) {
        write_all(device, noise);
        std::string shown;
        EXPECT_TRUE(read_until(terminal, noise, shown, 2s)) << hex_dump(shown);
    }
    write_all(terminal, "hello\n");
    std::string sent;
    EXPECT_TRUE(read_until(device, "hello\r\n", sent, 2s)) << hex_dump(sent);
    write_all(terminal, "%");
    const auto status = run.program.wait(5s);
    ASSERT_TRUE(status) << "'%' did not end the program";
    EXPECT_EQ(exited(*status), exit_text(0));
}

// One program at a time on a port: a second terminal on a port the first
// holds is refused before anything is sent to it or set on it, naming the
// first (its lock file does).
TEST(LinktermLock, RefusesAPortAnotherProgramHolds)
{
    interactive_run first;
    ASSERT_TRUE(first.ready()) << first.screen;
    const int device = first.device.master.get();
    const termios during = settings_of(device);
    // Its input at its end at once: a program that got the port would send
    // nothing and end (and one that is refused may be gone before a write
    // to its input could land).
    process second = launch({linkterm, first.device.path, "9600"});
    second.close_input();
    const auto status = second.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(1));
    EXPECT_EQ("", lines_match(drain(second.output.get()),
                              {"ERROR: (varo_linkterm.cpp, #): main: Device " + first.device.path +
                                   " is in use by another program (process " + std::to_string(first.program.job) +
                                   "): lock file " + lock_directory + "/LCK.." +
                                   first.device.path.substr(first.device.path.rfind('/') + 1),
                               "ERROR: (varo_linkterm.cpp, #): main: Open device failed !!"}));
    EXPECT_EQ(hex_dump(drain(device, 100ms)), "") << "the second program sent to the port";
    const termios after = settings_of(device);
    EXPECT_EQ(modes_differ(during, after), "") << "the second program changed the port";
    EXPECT_EQ(after.c_cflag, during.c_cflag) << "the second program changed the port's line";
    write_all(first.program.terminal.get(), "%");
    ASSERT_TRUE(first.program.wait(5s));
}

// Orphans of the programs started here come to this process while it
// lives: a relay process the program did not wait for is seen so.
class orphans_come_here {
public:
    orphans_come_here() : on_(!emulated && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~orphans_come_here()
    {
        if (on_) {
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    }
    orphans_come_here(const orphans_come_here&) = delete;
    orphans_come_here& operator=(const orphans_come_here&) = delete;
    [[nodiscard]] bool on() const { return on_; }

private:
    bool on_;
};

// The port is free for the next program: its lock can be taken.
bool port_free(const std::string& path)
{
    const unique_fd port(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return port.valid() && flock(port.get(), LOCK_EX | LOCK_NB) == 0;
}

// What a session that has ended left behind, once it has had its moment to
// put things back: the user's terminal not as `terminal_found`, the port's
// settings not as handed back, the relay process alive or (where orphans
// come here) left to another process to reap, unless `relay_orphaned`,
// the port not free, its lock file left. Empty when nothing.
std::string left_behind(interactive_run& run, const termios& terminal_found, pid_t relay,
                        const orphans_come_here& orphans, bool relay_orphaned)
{
    bool reaped_here = false;
    std::string faults;
    eventually([&] {
        faults.clear();
        auto check = [&](bool right, const std::string& what) {
            if (!right) {
                faults += what + "; ";
            }
        };
        check(modes_differ(terminal_found, settings_of(run.program.terminal.get())).empty(),
              "the user's terminal is not as found");
        check(differs_from_handed_back(run.port_found, settings_of(run.device.master.get())).empty(),
              "the port's settings are not as handed back: " +
                  differs_from_handed_back(run.port_found, settings_of(run.device.master.get())));
        if (orphans.on() && waitpid(relay, nullptr, WNOHANG) == relay) {
            reaped_here = true;
        }
        check(state_of(relay) == 0 || state_of(relay) == 'Z', "the relay process is alive");
        check(!reaped_here || relay_orphaned, "the relay process was left to another process");
        check(holders_of(run.device.path).empty() && port_free(run.device.path), "the port is not free");
        const std::string lock = lock_directory + "/LCK.." + run.device.path.substr(run.device.path.rfind('/') + 1);
        check(access(lock.c_str(), F_OK) != 0, "the lock file " + lock + " is left");
        return faults.empty();
    });
    return faults;
}

// Every way a session ends or is cut short, from the keyboard or from
// outside, to either of its processes: the status says how it ended,
// nothing is left behind (left_behind), and nothing typed or pasted for the
// device waits in the user's terminal for the shell. The relay process has
// a name of its own. A new way out is one row.
TEST(LinktermSession, EveryWayOutLeavesNothingBehind)
{
    enum class target { keyboard, relay };
    struct way_out {
        const char* name;
        std::function<void(interactive_run&, pid_t relay)> event;  // else: `signal_number` to `to`
        int signal_number;
        target to;
        std::string status;
        std::string shown;  // on the screen at the end
        std::function<void()> parent_left = {};  // what the program starts with
        bool shell_reads_after = false;  // the shell's next read is checked
    };
    auto type = [](std::string keys) {
        return [keys](interactive_run& run, pid_t) { write_all(run.program.terminal.get(), keys); };
    };
    // A paste of shell lines to a device that reads nothing, still arriving
    // in pieces when `signal_number` reaches the process `to`.
    auto signal_mid_paste = [](int signal_number, target to) {
        return [signal_number, to](interactive_run& run, pid_t relay) {
            const std::string piece = "echo LOCAL-SHELL-RAN-THIS; date\n" + std::string(900, 'x') + "\n";
            for (int i = 0; i < 15; ++i) {
                write_all(run.program.terminal.get(), piece);
                if (i == 5) {
                    kill(to == target::relay ? relay : run.program.job, signal_number);
                }
                std::this_thread::sleep_for(20ms);
            }
        };
    };
    // kill -TSTP of the relay: the whole session stops, the user's terminal
    // as found; `fg` (SIGCONT to the job) and it goes on, then '%'.
    auto stop_the_relay = [](interactive_run& run, pid_t relay) {
        kill(relay, SIGTSTP);
        EXPECT_TRUE(eventually([&] { return state_of(run.program.job) == 'T' && state_of(relay) == 'T'; }))
            << "not stopped as a whole";
        EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(run.program.terminal.get())), "")
            << "the user's terminal while stopped";
        kill(-run.program.job, SIGCONT);
        EXPECT_TRUE(keyboard_waiting(run.program.terminal.get()));
        write_all(run.device.master.get(), "after the stop\r\n");
        EXPECT_TRUE(read_until(run.program.terminal.get(), "after the stop\r\r\n", run.screen)) << run.screen;
        write_all(run.program.terminal.get(), "%");
    };
    // CTS low: the port takes nothing (pty output stopped), keys and '%'.
    auto port_stopped = [](interactive_run& run, pid_t) {
        const unique_fd port(open(run.device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        tcflow(port.get(), TCOOFF);
        write_all(run.program.terminal.get(), "AT+CSQ\r");
        std::this_thread::sleep_for(20ms);
        write_all(run.program.terminal.get(), "AT+COPS?\rATI\r");
        std::this_thread::sleep_for(20ms);
        write_all(run.program.terminal.get(), "%");
    };
    const std::string relay_killed = "end_keyboard: The relay process was killed by signal ";
    const std::vector<way_out> rows{
        {"'%' typed", type("%"), 0, target::keyboard, exit_text(0), "Exiting Varo's linkterm"},
        {"'%' typed, the port taking nothing", port_stopped, 0, target::keyboard, exit_text(0), "Exiting"},
        {"SIGINT", nullptr, SIGINT, target::keyboard, signal_text(SIGINT), ""},
        {"SIGQUIT", nullptr, SIGQUIT, target::keyboard, signal_text(SIGQUIT), ""},
        {"SIGTERM", nullptr, SIGTERM, target::keyboard, signal_text(SIGTERM), ""},
        {"SIGHUP", nullptr, SIGHUP, target::keyboard, signal_text(SIGHUP), ""},
        {"SIGKILL", nullptr, SIGKILL, target::keyboard, signal_text(SIGKILL), ""},
        {"SIGTERM to the relay", nullptr, SIGTERM, target::relay, exit_text(2), relay_killed + "15"},
        {"SIGKILL to the relay", nullptr, SIGKILL, target::relay, exit_text(2), relay_killed + "9"},
        {"'%' typed, started with SIGCHLD ignored", type("%"), 0, target::keyboard, exit_text(0), "Exiting",
         [] { signal(SIGCHLD, SIG_IGN); }},
        {"SIGTERM, started with it blocked", nullptr, SIGTERM, target::keyboard, signal_text(SIGTERM), "",
         [] {
             sigset_t term;
             sigemptyset(&term);
             sigaddset(&term, SIGTERM);
             sigprocmask(SIG_BLOCK, &term, nullptr);
         }},
        {"signal to the program mid-paste", signal_mid_paste(SIGINT, target::keyboard), 0, target::keyboard,
         signal_text(SIGINT), "", {}, true},
        {"signal to the relay mid-paste", signal_mid_paste(SIGTERM, target::relay), 0, target::relay, exit_text(2),
         relay_killed + "15", {}, true},
        {"stop sent to the relay", stop_the_relay, 0, target::relay, exit_text(0), "Exiting"},
    };
    const termios found = fresh_terminal();
    for (const way_out& row : rows) {
        SCOPED_TRACE(row.name);
        const orphans_come_here orphans;
        const scratch_dir dir;
        interactive_run run(row.parent_left, row.shell_reads_after ? shell_reads_into(dir / "shell") : nullptr);
        ASSERT_TRUE(run.ready()) << run.screen;
        const pid_t relay = run.relay();
        ASSERT_GT(relay, 0) << "no relay process found";
        const std::string comm = "/proc/" + std::to_string(relay) + "/comm";
        EXPECT_TRUE(eventually([&] { return read_file(comm) == "linkterm_relay\n"; })) << read_file(comm);
        if (row.event) {
            row.event(run, relay);
        } else {
            kill(row.to == target::relay ? relay : run.program.job, row.signal_number);
        }
        const auto status = run.program.wait(5s);
        if (!status) {
            ADD_FAILURE() << "the session did not end";
            continue;
        }
        EXPECT_EQ(exited(*status), row.status);
        const bool keyboard_killed = row.to == target::keyboard && row.signal_number == SIGKILL;
        EXPECT_EQ(left_behind(run, found, relay, orphans, keyboard_killed), "");
        run.screen += drain(run.program.terminal.get(), 200ms);
        EXPECT_NE(run.screen.find(row.shown), std::string::npos) << run.screen;
        EXPECT_EQ(hex_dump(read_file(dir / "shell")), "") << "the shell read keys meant for the device";
    }
}

// The device hangs up (adapter pulled): the relay process ends, and the
// keyboard process puts the user's terminal back, lets go of the port and
// ends with status 3, saying which device hung up.
TEST(LinktermSession, EndsWhenTheDeviceHangsUp)
{
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    run.device.master.reset();
    const auto status = run.program.wait(3s);
    ASSERT_TRUE(status) << "still running after the hang-up";
    EXPECT_EQ(exited(*status), exit_text(3));
    EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(run.program.terminal.get())), "");
    run.screen += screen_until_gone(run.program);
    EXPECT_EQ("", lines_match(run.screen, opening_lines(run.device.path, 115200) +
                                              std::vector<std::string>{
                                                  "DEBUG: (session_keys.cpp, #): session_read: fd # ERROR",
                                                  "DEBUG: (varo_linkterm.cpp, #): main: Exiting Varo's linkterm",
                                                  "ERROR: (varo_linkterm.cpp, #): end_keyboard: Device " +
                                                      run.device.path + " hung up: the session ends",
                                              }));
}

// --reconnect, on a device whose path is a link (as udev's by-id names
// are), pointed at a new pty once the old one has hung up.
struct reconnecting_run {
    scratch_dir dir;
    std::string link = dir / "modem";
    serial_pty device = open_serial_pty();
    process program;
    std::string screen;
    std::string waiting = "ERROR: (port_claim.cpp, #): reclaim_port: Device " + link +
                          " hung up: waiting for it to come back (% ends the session)";

    reconnecting_run()
    {
        EXPECT_EQ(symlink(device.path.c_str(), link.c_str()), 0);
        program = launch({linkterm, "--reconnect", link}, {.mode = stdio_mode::terminal});
    }
    [[nodiscard]] bool ready()
    {
        return read_until(program.terminal.get(), "Open Uart and set baud rate OK!!\r\n", screen) &&
               keyboard_waiting(program.terminal.get());
    }
    // The device hangs up, and the program says it waits.
    [[nodiscard]] bool hang_up()
    {
        device.master.reset();
        return read_until(program.terminal.get(), "(% ends the session)\r\n", screen) &&
               lines_of(screen).back().find("hung up") != std::string::npos;
    }
    // A new device at the link's path.
    void plug_in(serial_pty next)
    {
        device = std::move(next);
        const std::string moving = dir / "moving";
        EXPECT_EQ(symlink(device.path.c_str(), moving.c_str()), 0);
        EXPECT_EQ(rename(moving.c_str(), link.c_str()), 0);
    }
    // Bytes the user's terminal holds for the program, not read yet.
    [[nodiscard]] int keys_waiting()
    {
        const unique_fd user(open(ptsname(program.terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        int count = -1;
        return ioctl(user.get(), FIONREAD, &count) == 0 ? count : -1;
    }
};

// The device hangs up: the session says so and waits, the user's terminal
// in key mode, dropping what is typed meanwhile. The device back, but held
// by another program: said once, waited for. Let go of: claimed as at the
// start (locks, relaying mode, the same speed), and the session goes on
// both ways, one line saying so. The escape key ends the session then as
// ever, everything put back.
TEST(LinktermReconnect, GoesOnWhenTheDeviceIsBack)
{
    reconnecting_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    const int terminal = run.program.terminal.get();
    ASSERT_TRUE(run.hang_up()) << run.screen;
    EXPECT_EQ("", lines_match(lines_of(run.screen).back(), {run.waiting}));
    EXPECT_EQ(modes_differ(key_mode(fresh_terminal()), settings_of(terminal)), "") << "while waiting";
    write_all(terminal, "typed while away\r");
    EXPECT_TRUE(eventually([&] { return run.keys_waiting() == 0; })) << "keys not read while waiting";

    serial_pty next = open_serial_pty();
    const std::string next_path = next.path;
    const termios port_found = settings_of(next.master.get());
    unique_fd other(open(next_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    run.plug_in(std::move(next));
    const std::string held_by = " (process " + std::to_string(getpid()) + ")";
    EXPECT_TRUE(read_until(terminal,
                           "Device " + run.link + " is back, but in use by another program" + held_by + ": waiting\r\n",
                           run.screen))
        << run.screen;
    other.reset();
    const int device = run.device.master.get();
    ASSERT_TRUE(read_until(terminal, "Device " + run.link + " is back: the session goes on\r\n", run.screen))
        << run.screen;
    ASSERT_TRUE(eventually([&] { return not_relaying(port_found, settings_of(device)).empty(); }))
        << not_relaying(port_found, settings_of(device));
    write_all(device, "booted\r\n");
    EXPECT_TRUE(read_until(terminal, "booted\r\r\n", run.screen)) << run.screen;
    write_all(terminal, "AT\r");
    std::string sent;
    EXPECT_TRUE(read_until(device, "AT\r", sent)) << hex_dump(sent);
    write_all(terminal, "%");
    const auto status = run.program.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(0));
    EXPECT_EQ(hex_dump(sent + drain(device, 100ms)), hex_dump("AT\r")) << "keys typed while away were sent";
    EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(terminal)), "");
    EXPECT_EQ(differs_from_handed_back(port_found, settings_of(device)), "");
    EXPECT_TRUE(holders_of(next_path).empty());
}

// While the device is away, the escape key ends the session at once, and
// so does a signal; the user's terminal as found, no lock file left.
TEST(LinktermReconnect, TheEscapeKeyOrASignalEndsTheWait)
{
    struct case_ {
        const char* name;
        int signal_number;  // 0: '%' typed
        std::string status;
    };
    for (const case_& c : {case_{"'%'", 0, exit_text(0)}, case_{"SIGTERM", SIGTERM, signal_text(SIGTERM)}}) {
        SCOPED_TRACE(c.name);
        reconnecting_run run;
        ASSERT_TRUE(run.ready()) << run.screen;
        const std::string lock = lock_directory + "/LCK.." + run.device.path.substr(run.device.path.rfind('/') + 1);
        ASSERT_TRUE(run.hang_up()) << run.screen;
        if (c.signal_number == 0) {
            write_all(run.program.terminal.get(), "abc%");
        } else {
            kill(run.program.job, c.signal_number);
        }
        const auto status = run.program.wait(5s);
        ASSERT_TRUE(status) << "still waiting";
        EXPECT_EQ(exited(*status), c.status);
        EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(run.program.terminal.get())), "");
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock << " is left";
    }
}

// The system cannot make the relay process: a clear error and a failing
// status, and no kill command aimed at an unset process id.
TEST(LinktermSession, ReportsAFailedSplit)
{
    if (emulated) {
        GTEST_SKIP() << no_seccomp_under_emulation;
    }
    const serial_pty device = open_serial_pty();
    const termios port_found = settings_of(device.master.get());
    process program = launch({linkterm, device.path}, {.mode = stdio_mode::terminal,
                                                       .environment = {"ASAN_OPTIONS=detect_leaks=0"},
                                                       .before_exec = deny_new_processes});
    const auto status = program.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(1));
    EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(program.terminal.get())), "");
    EXPECT_EQ("", lines_match(drain(program.terminal.get()),
                              opening_lines(device.path, 115200) +
                                  std::vector<std::string>{"ERROR: (varo_linkterm.cpp, #): main: Cannot split into "
                                                           "keyboard and relay process: Resource temporarily "
                                                           "unavailable"}));
    EXPECT_TRUE(holders_of(device.path).empty());
    EXPECT_EQ(differs_from_handed_back(port_found, settings_of(device.master.get())), "");
}

// Every key but '%' reaches the device as typed, and the session goes on
// after each, the device's answer on the screen: Enter as the CR it makes
// (a line feed typed goes out as the port's output processing makes it),
// Ctrl-Z (a modem's end of a text message) without stopping the session,
// Ctrl-C and Ctrl-\ (interrupting a program on a board) without ending it,
// Ctrl-S and Ctrl-Q without holding the screen, ESC. Also where another
// program left the user's terminal with VMIN 0, where a read may return
// nothing, which is no end of input. The terminal is in key mode meanwhile
// and as found afterwards.
TEST(LinktermKeys, EveryKeyButTheEscapeCodeReachesTheDevice)
{
    struct key {
        const char* name;
        std::string typed;
        std::string sent;
    };
    const std::vector<key> keys{
        {"Enter", "AT\r", "AT\r"},
        {"a line feed", "\n", "\r\n"},
        {"Ctrl-Z", "text\x1a", "text\x1a"},
        {"Ctrl-C", "\x03", "\x03"},
        {"Ctrl-\\", "\x1c", "\x1c"},
        {"Ctrl-S", "\x13", "\x13"},
        {"Ctrl-Q", "\x11", "\x11"},
        {"ESC", "\x1b", "\x1b"},
    };
    struct terminal {
        const char* name;
        termios (*as_left)(termios);
    };
    const std::vector<terminal> terminals{
        {"a fresh terminal", [](termios t) { return t; }},
        {"a terminal left with VMIN 0", [](termios t) {
             t.c_cc[VMIN] = 0;
             return t;
         }},
    };
    for (const terminal& t : terminals) {
        SCOPED_TRACE(t.name);
        const termios found = t.as_left(fresh_terminal());
        interactive_run run([&] {
            termios now{};
            tcgetattr(STDIN_FILENO, &now);
            const termios left = t.as_left(now);
            tcsetattr(STDIN_FILENO, TCSANOW, &left);
        });
        ASSERT_TRUE(run.ready()) << run.screen;
        const int terminal = run.program.terminal.get();
        const int device = run.device.master.get();
        EXPECT_EQ(modes_differ(key_mode(found), settings_of(terminal)), "");
        std::string sent;
        std::string all_sent;
        for (const key& k : keys) {
            SCOPED_TRACE(k.name);
            write_all(terminal, k.typed);
            EXPECT_TRUE(read_until(device, k.sent, sent)) << hex_dump(sent);
            const std::string answer = std::string("after ") + k.name + "\r\n";
            write_all(device, answer);
            EXPECT_TRUE(read_until(terminal, with_crlf(answer), run.screen)) << hex_dump(run.screen);
            all_sent += k.sent;
        }
        write_all(terminal, "%");
        const auto status = run.program.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ(hex_dump(sent + drain(device, 100ms)), hex_dump(all_sent)) << "more or less reached the device";
        EXPECT_EQ(modes_differ(found, settings_of(terminal)), "");
    }
}

// After '%', keys that keep arriving are dropped for a bounded time only:
// the program ends while they still come.
TEST(LinktermKeys, DropsKeysAfterTheEscapeCodeForABoundedTime)
{
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    write_all(run.program.terminal.get(), "%");
    std::optional<int> status;
    for (const deadline by = deadline::after_ms(20000); !status && !by.passed();) {
        write_all(run.program.terminal.get(), "x");
        status = run.program.wait(30ms);
    }
    ASSERT_TRUE(status) << "still dropping keys after 20 s";
    EXPECT_EQ(exited(*status), exit_text(0));
}

// A job-control stop, and the session goes on after SIGCONT (fg) as before:
// keys reach the device, nothing is echoed locally, '%' ends it at once.
// A stop sent by kill to the program alone (kill -TSTP PID) gives the
// user's terminal back as found while the program is stopped, the port
// staying in relaying mode, and stops the relay process too: nothing the
// device sends meanwhile shows over the shell, and all of it shows when
// the session goes on; settings the user gives the terminal meanwhile
// (stty between the stop and fg) are the ones given back at the end.
// After SIGSTOP to the job, which no program sees, the shell that took the
// terminal back has set its own modes there.
TEST(LinktermSession, GoesOnAfterAStop)
{
    struct case_ {
        const char* name;
        int signal_number;
        bool to_the_job;  // else to the keyboard process alone
        bool shell_sets_its_modes;
        bool user_runs_stty;  // stty erase ^H while stopped
    };
    for (const case_& c : {case_{"SIGTSTP", SIGTSTP, false, false, true}, case_{"SIGSTOP", SIGSTOP, true, true, false}}) {
        SCOPED_TRACE(c.name);
        interactive_run run;
        ASSERT_TRUE(run.ready()) << run.screen;
        const pid_t relay = run.relay();
        ASSERT_GT(relay, 0) << "no relay process found";
        const pid_t to = c.to_the_job ? -run.program.job : run.program.job;
        const int terminal = run.program.terminal.get();
        const int device = run.device.master.get();
        const termios found = fresh_terminal();

        kill(to, c.signal_number);
        ASSERT_TRUE(eventually([&] { return state_of(run.program.job) == 'T' && state_of(relay) == 'T'; }))
            << "not stopped";
        if (c.shell_sets_its_modes) {
            tcsetattr(terminal, TCSANOW, &found);
        }
        EXPECT_EQ(modes_differ(found, settings_of(terminal)), "") << "the user's terminal while stopped";
        EXPECT_EQ(not_relaying(run.port_found, settings_of(device)), "") << "the port while stopped";
        termios given = found;
        if (c.user_runs_stty) {
            given.c_cc[VERASE] = '\b';
            tcsetattr(terminal, TCSANOW, &given);
        }
        write_all(device, "while stopped\r\n");
        EXPECT_EQ(hex_dump(drain(terminal, 200ms)), "") << "shown while stopped";

        kill(to, SIGCONT);
        EXPECT_TRUE(read_until(terminal, "while stopped\r\r\n", run.screen)) << hex_dump(run.screen);
        ASSERT_TRUE(eventually([&] { return modes_differ(key_mode(given), settings_of(terminal)).empty(); }))
            << "the user's terminal is not back in key mode: " << modes_differ(key_mode(given), settings_of(terminal));
        write_all(terminal, "AT\r");
        std::string sent;
        EXPECT_TRUE(read_until(device, "AT\r", sent)) << hex_dump(sent);
        EXPECT_EQ(hex_dump(drain(terminal, 100ms)), "") << "echoed locally";
        write_all(device, "OK\r\n");
        EXPECT_TRUE(read_until(terminal, "OK\r\r\n", run.screen)) << hex_dump(run.screen);
        write_all(terminal, "%");
        const auto status = run.program.wait(5s);
        ASSERT_TRUE(status) << "'%' did not end the program";
        EXPECT_EQ(exited(*status), exit_text(0));
        EXPECT_EQ(modes_differ(given, settings_of(terminal)), "");
    }
}

// The board's shell, busybox's ash, gives a job the terminal with `fg` as
// it is, in its own line-editing mode (no canonical input, no echo, no
// signal keys), and never puts its own settings back after the job. A
// session started in the background (`&`) waits for `fg` before it reads
// the terminal as found, so that `%` leaves the shell with canonical input,
// echo and signal keys, as `stty -a` run there shows.
TEST(LinktermJobControl, StartedInTheBackgroundUnderTheBoardsShell)
{
    const std::string busybox = "/bin/busybox";
    if (access(busybox.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "busybox is not installed (Debian: busybox)";
    }
    const serial_pty device = open_serial_pty();
    process shell = launch({busybox, "sh", "-i"}, {.mode = stdio_mode::terminal, .environment = {"PS1=prompt> "}});
    const int terminal = shell.terminal.get();
    std::string screen;
    ASSERT_TRUE(read_until(terminal, "prompt> ", screen)) << screen;
    write_all(terminal, "'" + linkterm + "' '" + device.path + "' &\n");
    pid_t program = -1;
    ASSERT_TRUE(eventually([&] {
        const std::vector<pid_t> holders = holders_of(device.path);
        program = holders.size() == 1 ? holders.front() : -1;
        return program > 0 && state_of(program) == 'T';
    })) << "not stopped in the background";
    write_all(terminal, "fg\n");
    ASSERT_TRUE(eventually([&] {
        const termios now = settings_of(terminal);
        return (now.c_iflag & ICRNL) == 0 && (now.c_lflag & ICANON) == 0;
    })) << "the session did not begin after fg";
    write_all(terminal, "%");
    ASSERT_TRUE(eventually([&] { return state_of(program) == 0 || state_of(program) == 'Z'; }));
    // The end marker as the shell prints it, never as the line typed shows.
    write_all(terminal, "stty -a; echo END-OF-$((6 * 7))\n");
    std::string stty;
    ASSERT_TRUE(read_until(terminal, "END-OF-42", stty)) << stty;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < stty.size();) {
        const std::size_t end = std::min(stty.find_first_of(" ;\r\n", at), stty.size());
        words.push_back(stty.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string mode : {"icanon", "echo", "isig"}) {
        EXPECT_TRUE(std::find(words.begin(), words.end(), mode) != words.end()) << mode << " is off:\n" << stty;
    }
    write_all(terminal, "exit\n");
    EXPECT_TRUE(shell.wait(5s));
}

// A device that keeps sending (a board's console printing in a loop) gets
// none of its bytes back, as the session ends or after it: its shell would
// run its own output.
TEST(LinktermSession, SendsNothingOfALiveDeviceBack)
{
    interactive_run run;
    ASSERT_TRUE(run.ready()) << run.screen;
    const int device = run.device.master.get();
    const int screen = run.program.terminal.get();
    std::atomic<bool> printing = true;
    // The board prints; the user's terminal shows what comes, as a real one
    // keeps doing.
    std::thread board([&] {
        const std::string line = "touch /tmp/ECHOED\r\n";
        std::array<char, 4096> shown{};
        while (printing) {
            const bool wrote = write(device, line.data(), line.size()) > 0;
            const bool showed = read(screen, shown.data(), shown.size()) > 0;
            if (!wrote && !showed) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // The board has been printing for a moment.
    std::this_thread::sleep_for(50ms);
    write_all(run.program.terminal.get(), "%");
    const auto status = run.program.wait(5s);
    std::this_thread::sleep_for(100ms);
    printing = false;
    board.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(exited(*status), exit_text(0));
    EXPECT_EQ(hex_dump(drain(device, 200ms)), "") << "the device got bytes back";
    EXPECT_EQ(differs_from_handed_back(run.port_found, settings_of(device)), "");
}

// The screen goes away (the terminal's output piped into a program that
// has ended): the session ends as on a hang-up, everything put back.
TEST(LinktermSession, EndsWhenTheScreenGoesAway)
{
    const serial_pty device = open_serial_pty();
    const termios port_found = settings_of(device.master.get());
    const scratch_dir dir;
    // Its opening lines fill what `head` takes.
    process job = launch({"/bin/sh", "-c", "{ \"$0\" \"$1\"; echo $? > \"$2\"; } | head -n 3 > /dev/null", linkterm,
                          device.path, dir / "status"},
                         {.mode = stdio_mode::terminal});
    ASSERT_TRUE(keyboard_waiting(job.terminal.get()));
    // The relay finds out on its next write to the screen.
    std::optional<int> status;
    for (const deadline by = deadline::after_ms(5000); !status && !by.passed();) {
        write_all(device.master.get(), "ping\r\n");
        status = job.wait(20ms);
    }
    ASSERT_TRUE(status) << "still running with its screen gone";
    EXPECT_EQ(read_file(dir / "status"), std::to_string(128 + SIGKILL) + "\n") << "not ended as the screen going away ends it";
    EXPECT_EQ(modes_differ(fresh_terminal(), settings_of(job.terminal.get())), "");
    // The relay process, orphaned, may end a moment after the shell.
    EXPECT_TRUE(eventually([&] { return holders_of(device.path).empty(); }));
    EXPECT_EQ(differs_from_handed_back(port_found, settings_of(device.master.get())), "");
}

// The user's own terminal as the device (/dev/tty, or its own name): refused
// before anything is set on it, which would leave it without echo, with
// RTS/CTS on and another speed.
TEST(LinktermLock, RefusesTheUsersOwnTerminal)
{
    if (emulated) {
        GTEST_SKIP() << no_tty_device_number_under_emulation;
    }
    for (const std::string device : {"/dev/tty", ""}) {
        SCOPED_TRACE(device.empty() ? "its own name" : device);
        const termios found = fresh_terminal();
        process job = launch({"/bin/sh", "-c", "device=${1:-$(tty)}; echo \"device $device\"; exec \"$0\" \"$device\"",
                              linkterm, device},
                             {.mode = stdio_mode::terminal});
        const auto status = job.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(1));
        const std::string screen = drain(job.terminal.get());
        const std::vector<std::string> lines = lines_of(screen);
        ASSERT_FALSE(lines.empty());
        const std::string path = lines.front().substr(std::string("device ").size());
        EXPECT_EQ("", lines_match(screen, {"device " + path,
                                           "ERROR: (varo_linkterm.cpp, #): main: Device " + path +
                                               " is the terminal this program runs on",
                                           "ERROR: (varo_linkterm.cpp, #): main: Open device failed !!"}));
        const termios after = settings_of(job.terminal.get());
        EXPECT_EQ(modes_differ(found, after), "");
        EXPECT_EQ(after.c_cflag, found.c_cflag) << "the speed or RTS/CTS changed";
    }
}

// The README and the man pages show log lines as the program writes them,
// with the line number as a placeholder.
TEST(LinktermDocs, ShowTheLogLinesAsWritten)
{
    const std::string sources = VARO_SOURCE_DIR;
    if (access((sources + "/README.md").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "the sources are not on this machine";
    }
    // Each "(util.cpp, N): <message>" in `text`, N as it stands there.
    auto quotes = [](const std::string& text, const std::string& message) {
        std::vector<std::string> found;
        for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
            const std::size_t start = text.rfind("(util.cpp, ", at);
            found.push_back(start == std::string::npos ? message : text.substr(start, at - start) + message);
        }
        return found;
    };
    const scratch_dir dir;
    process program = launch({linkterm, dir / "missing"});
    ASSERT_TRUE(program.wait(5s));
    const std::string out = drain(program.output.get());
    for (const std::string message : {"open_device: Try to open device", "open_device: cannot open uart"}) {
        EXPECT_EQ("", lines_match(quotes(out, message).at(0), {"(util.cpp, #): " + message})) << out;
        std::size_t shown = 0;
        for (const char* doc : {"/README.md", "/docs/varo_linkterm.1", "/docs/cellctl3.1"}) {
            for (const std::string& quoted : quotes(read_file(sources + doc), message)) {
                EXPECT_EQ(quoted, "(util.cpp, LINE): " + message) << doc;
                ++shown;
            }
        }
        EXPECT_NE(shown, 0u) << "no document shows " << message;
    }
}
