// The serial port support on real ptys, in this process.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "util.h"

using namespace harness;

namespace {

// What `action` writes on standard output.
std::string stdout_of(const std::function<void()>& action)
{
    const scratch_dir dir;
    const std::string path = dir / "stdout";
    // Text buffered before the action belongs to the real standard output; unflushed, it would end
    // up in the file.
    std::fflush(stdout);
    // Descriptor 1 itself is redirected, so output is caught whether it comes through stdio or a
    // plain write.
    const int saved = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    close(file);
    action();
    // The action's own buffered text must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return read_file(path);
}

constexpr tcflag_t speed_bits = CBAUD | CBAUDEX;

}  // namespace

// Every usable row lands on the device as its speed constant, with RTS/CTS,
// and nothing else of the device's settings moves.
TEST(OpenDevice, SetsEachListedSpeedAndFlowControlOnly)
{
    for (const baud_row& row : baud_table) {
        if (row.speed == 0 || (emulated && row.speed == 921600)) {
            continue;
        }
        SCOPED_TRACE(row.speed);
        // A fresh pty for each row, so that a speed set by one row cannot make the next one pass.
        const serial_pty device = open_serial_pty();
        const termios before = settings_of(device.master.get());
        int fd = -1;
        const std::string log = stdout_of([&] { fd = open_device(device.path.c_str(), row.speed); });
        ASSERT_GE(fd, 0);
        // Takes ownership only after the assertion has ruled out -1; the port closes at the end of
        // the round.
        const unique_fd port(fd);

        const termios after = settings_of(device.master.get());
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(row.constant));
        EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(row.constant)) << "input speed follows";
        EXPECT_EQ(after.c_cflag & CRTSCTS, CRTSCTS);
        // Speed and flow control share c_cflag with size, parity and other bits, so the two
        // expected changes are masked out on both sides.
        EXPECT_EQ(after.c_cflag & ~(speed_bits | CRTSCTS), before.c_cflag & ~(speed_bits | CRTSCTS));
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(0, memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));

        EXPECT_EQ("", lines_match(log, {
                                           "DEBUG: (util.cpp, #): open_device: Try to open device " + device.path + "!",
                                           "DEBUG: (util.cpp, #): set_baud: Open uart with speed " +
                                               std::to_string(row.speed),
                                       }));
    }
    // Comes after the loop, so the other rows have been checked by then; a failure among them
    // still counts as a failure, not as a skip.
    if (emulated) {
        GTEST_SKIP() << no_921600_under_emulation;
    }
}

// Speed 0 and unlisted speeds fail before the device is touched, and the
// descriptor opened on the way is not left behind.
TEST(OpenDevice, RefusesUnsupportedSpeedsWithoutTouchingTheDevice)
{
    // Zero, a real rate, a near miss of 115200, a negated rate and both ends of int.
    for (const int speed : {0, 4800, 115201, -9600, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(speed);
        const serial_pty device = open_serial_pty();
        const termios before = settings_of(device.master.get());
        // Neither starting value is an expected result, so a call that did not set them would
        // show.
        int fd = 0;
        int error = 0;
        const std::string log = stdout_of([&] {
            fd = open_device(device.path.c_str(), speed);
            // Copied inside the action, because the flush, dup2 and file reading in stdout_of may
            // change errno.
            error = errno;
        });
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ("", lines_match(log, {
                                           "DEBUG: (util.cpp, #): open_device: Try to open device " + device.path + "!",
                                           "ERROR: (util.cpp, #): set_baud: Cannot set Baud Rate!!",
                                           "ERROR: (util.cpp, #): open_device: Set Baud rate failed!!",
                                       }));
        const termios after = settings_of(device.master.get());
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_TRUE(holders_of(device.path).empty()) << "the failed open left its descriptor open";
    }
}

TEST(OpenDevice, RefusesAnAbsentPath)
{
    int fd = 0;
    const std::string log = stdout_of([&] { fd = open_device(nullptr, 115200); });
    EXPECT_EQ(fd, -1);
    // The single line expected also shows that the null check comes before the "Try to open"
    // message.
    EXPECT_EQ("", lines_match(log, {"ERROR: (util.cpp, #): open_device: device is invalid (NULL pointer)"}));
}

// A failing call keeps its error code for the caller, through the log lines.
TEST(OpenDevice, LeavesTheFailuresErrorCodeInErrno)
{
    const scratch_dir dir;
    const std::string file = dir / "plain";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    struct case_ {
        std::string path;
        int error;
    };
    // The missing path fails in the open itself; the plain file opens, and fails only when treated
    // as a terminal.
    for (const case_& c : {case_{dir / "missing", ENOENT}, case_{file, ENOTTY}}) {
        SCOPED_TRACE(c.path);
        int fd = 0;
        int error = 0;
        stdout_of([&] {
            fd = open_device(c.path.c_str(), 115200);
            error = errno;
        });
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, c.error);
    }
}

// A settings record in full, readable in a failure.
std::string describe(const termios& s)
{
    std::string text = "iflag " + std::to_string(s.c_iflag) + " oflag " + std::to_string(s.c_oflag) + " cflag " +
                       std::to_string(s.c_cflag) + " lflag " + std::to_string(s.c_lflag) + " line " +
                       std::to_string(s.c_line) + " speeds " + std::to_string(cfgetispeed(&s)) + "/" +
                       std::to_string(cfgetospeed(&s)) + " cc";
    for (const cc_t c : s.c_cc) {
        text += " " + std::to_string(c);
    }
    return text;
}

// One byte per call, with canonical input and echo off during the read only:
// every other setting (flags, speeds, control characters) stays as found,
// during the read and after it.
TEST(Getche, ReadsOneByteInSingleReadModeAndRestoresTheSettings)
{
    // 0xff must come back as 255 and not as -1, the value for a failed read. 0x7f is the usual
    // erase character, which canonical input would swallow.
    for (const int byte : {0x00, 0xff, int{'A'}, 0x7f}) {
        SCOPED_TRACE(static_cast<int>(byte));
        const serial_pty device = open_serial_pty();
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Holding the slave
        // open also keeps the master from reporting a hang-up.
        const unique_fd slave(open(device.path.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(slave.valid());
        // Settings no default would have.
        termios own = settings_of(device.master.get());
        own.c_iflag |= IXOFF;
        own.c_lflag &= ~static_cast<tcflag_t>(ECHOE);
        own.c_cc[VINTR] = 0x05;
        // With VMIN 1 and VTIME 0 a non-canonical read blocks until one byte is there, which
        // leaves the main thread time to look at the settings.
        own.c_cc[VTIME] = 0;
        own.c_cc[VMIN] = 1;
        cfsetospeed(&own, B9600);
        cfsetispeed(&own, B0);
        ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &own), 0);
        // Read back instead of using `own`, since the driver may store a request differently, such
        // as input speed B0, which means the same as the output speed.
        const termios found = settings_of(device.master.get());
        ASSERT_EQ(found.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
        termios single_read = found;
        single_read.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);

        // -2 is neither a byte nor the error value -1.
        int value = -2;
        std::thread reader([&] { value = getche(slave.get()); });
        // Blocked in its read, the call has switched the two flags off...
        const bool switched = eventually([&] {
            return (settings_of(device.master.get()).c_lflag & (ICANON | ECHO)) == 0;
        });
        const std::string during = describe(settings_of(device.master.get()));
        const std::string sent(1, static_cast<char>(byte));
        write_all(device.master.get(), sent);
        reader.join();
        EXPECT_TRUE(switched);
        EXPECT_EQ(during, describe(single_read));
        EXPECT_EQ(value, byte);
        // ...and only those: afterwards the device is in its own mode again.
        EXPECT_EQ(describe(settings_of(device.master.get())), describe(found));
        // Echo was off: nothing came back to the device.
        EXPECT_EQ("", hex_dump(drain(device.master.get(), 50ms)));
    }
}

TEST(Getche, ReportsTheEndOfAPipe)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    write_all(ends[1], "x");
    // With the last write end closed, the second read meets the end of input instead of blocking.
    close(ends[1]);
    int first = -2;
    int second = -2;
    const std::string log = stdout_of([&] {
        first = getche(ends[0]);
        second = getche(ends[0]);
    });
    close(ends[0]);
    EXPECT_EQ(first, 'x');
    EXPECT_EQ(second, -1);
    // One line for two calls: the successful read logs nothing, although a pipe has no terminal
    // settings to switch.
    EXPECT_EQ("", lines_match(log, {"DEBUG: (util.cpp, #): getche: fd " + std::to_string(ends[0]) + " ERROR"}));
}

TEST(ReadDecimal, ReadsAsAtoiWithoutOverflow)
{
    struct case_ {
        const char* text;
        int value;
    };
    // 2147483648 is one above INT_MAX and must stop there. 4294976896 is 2^32 + 9600, so cutting
    // it to 32 bits would yield 9600, a plausible speed. In "- 5" the space after the sign ends
    // the number before any digit, giving 0.
    for (const case_& c : {case_{"9600", 9600}, case_{"  \t115200", 115200}, case_{"+38400", 38400},
                           case_{"-9600", -9600}, case_{"19200baud", 19200}, case_{"fast", 0}, case_{"", 0},
                           case_{"- 5", 0}, case_{"2147483647", INT_MAX}, case_{"2147483648", INT_MAX},
                           case_{"4294976896", INT_MAX}, case_{"99999999999999999999999", INT_MAX},
                           case_{"-2147483649", INT_MIN}}) {
        EXPECT_EQ(read_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}
