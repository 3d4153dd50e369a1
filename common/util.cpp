#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "line_settings.h"
#include "log.h"
#include "unique_fd.h"

// The speed constants are Linux's; a board kernel shares them.
static_assert(B0 == 0 && B9600 == 13 && B19200 == 14 && B38400 == 15);
static_assert(B57600 == 4097 && B115200 == 4098 && B230400 == 4099);
static_assert(B460800 == 4100 && B921600 == 4103);
static_assert(CRTSCTS == 0x80000000);

constexpr std::array<baud_row, 9> baud_table{{
    {0, B0},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
}};

namespace {

// The row for `speed`, or nullptr when the speed is not listed or its row
// holds no speed constant (0 bit/s).
constexpr const baud_row* find_baud_row(int speed)
{
    for (const baud_row& row : baud_table) {
        if (row.speed == speed) {
            return row.constant == B0 ? nullptr : &row;
        }
    }
    return nullptr;
}

static_assert(find_baud_row(0) == nullptr);
static_assert(find_baud_row(4800) == nullptr);
static_assert(find_baud_row(115200)->constant == B115200);

}  // namespace

int open_device(const char* path, int speed)
{
    if (path == nullptr) {
        log_error("device is invalid (NULL pointer)");
        errno = EINVAL;
        return -1;
    }
    log_debug("Try to open device %s!\n", path);
    unique_fd fd(open(path, O_RDWR));
    if (!fd.valid()) {
        log_error("cannot open uart %s, fd is %d\n", path, fd.get());
        log_error("%s", std::strerror(errno));
        return -1;
    }
    if (set_baud(fd.get(), speed) < 0) {
        // The descriptor is closed here: a caller that gets -1 has nothing to close.
        log_error("Set Baud rate failed!!");
        return -1;
    }
    return fd.release();
}

int set_baud(int fd, int speed)
{
    // The table comes first: an unsupported speed never touches the device.
    const baud_row* const row = find_baud_row(speed);
    if (row == nullptr) {
        log_error("Cannot set Baud Rate!!");
        errno = EINVAL;
        return -1;
    }
    termios settings{};
    if (const int i = tcgetattr(fd, &settings); i < 0) {
        log_error("Cannot get attr i=%d\n", i);
        return i;
    }
    // Input speed 0: the input speed follows the output speed.
    if (const int result = cfsetispeed(&settings, B0); result < 0) {
        log_error("Cannot set input baud to B0!!");
        return result;
    }
    log_debug("Open uart with speed %d\n", row->speed);
    if (const int result = cfsetospeed(&settings, static_cast<speed_t>(row->constant)); result < 0) {
        log_error("Cannot set baud rate %d\n", row->speed);
        return result;
    }
    settings.c_cflag |= CRTSCTS;
    return tcsetattr(fd, TCSANOW, &settings);
}

int getche(int fd)
{
    unsigned char byte = 0;
    ssize_t got = 0;
    {
        const line_mode_held mode(fd, without_canonical_echo);
        got = read(fd, &byte, 1);
    }
    // The settings are back before the failure is reported.
    if (got != 1) {
        log_debug("fd %d ERROR\n", fd);
        return -1;
    }
    return byte;
}

int read_decimal(const char* text)
{
    // strtol reads exactly what atoi reads, and clamps instead of overflowing.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
