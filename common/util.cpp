#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "ignore_result.h"
#include "line_settings.h"
#include "log.h"
#include "monotonic_clock.h"
#include "port_openers.h"
#include "unique_fd.h"
#include "uucp_lock.h"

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

// How often a waiting claim tries again; ten times less often while
// another process has the port open (one that takes no lock, or the one
// that holds it: each try reads the descriptors of every process).
constexpr long claim_retry_ns = 5'000'000;
constexpr long opener_retry_ns = 10 * claim_retry_ns;

// A process that had the port open at the last claim's refusal, or 0.
pid_t last_opener = 0;

// flock's error code for an exclusive lock on `fd` taken at once, or 0.
int flock_now(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The port opened, locked and taken as the claim says, with nothing logged
// yet: a port another program holds, or that the take refused, is the
// caller's to report. Either the descriptor, or why there is none: the
// open's, the lock's or the take's error code.
struct claimed {
    unique_fd fd;
    int open_error = 0;
    int lock_error = 0;
    int take_error = 0;
};

// One try at the port at `path`, for this program alone: no lock file of
// another program's may hold it (uucp_lock.h), no other process may have it
// open (one that takes no lock: port_openers.h), both looked at before the
// port is opened, as the scan of every process takes a while: the port's
// echo, still on, would meanwhile send back what the device sends. Then
// its flock must be ours and our lock files are made. A port held is
// closed again at once (lock_error EWOULDBLOCK), so that a program waiting
// for it never counts as one that has it open but for a moment.
claimed try_port(const char* path)
{
    claimed port;
    const dev_t device = char_device_at(path);
    port.lock_error = uucp_lock_check(path, device);
    last_opener = port.lock_error == 0 ? other_opener(device) : 0;
    if (port.lock_error != 0 || last_opener != 0) {
        port.lock_error = EWOULDBLOCK;
        return port;
    }
    // Without O_NONBLOCK a port whose line has no carrier would hold the
    // open for ever. O_NOCTTY: the port never becomes the program's
    // controlling terminal, whose hang-up would kill it.
    port.fd.reset(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port.fd.valid()) {
        port.open_error = errno;
        return port;
    }
    port.lock_error = flock_now(port.fd.get());
    if (port.lock_error == 0) {
        port.lock_error = uucp_lock_make();
    }
    if (port.lock_error != 0) {
        port.fd.reset();
    }
    return port;
}

// Tries the port until it is ours, or the claim's wait is over: EWOULDBLOCK
// then when it is not waited for, ETIMEDOUT when held all along.
claimed lock_port(const char* path, int wait_ms)
{
    const deadline by = deadline::after_ms(wait_ms);
    for (;;) {
        claimed port = try_port(path);
        if (port.lock_error != EWOULDBLOCK) {
            return port;
        }
        if (wait_ms == 0 || by.passed()) {
            port.lock_error = wait_ms == 0 ? EWOULDBLOCK : ETIMEDOUT;
            return port;
        }
        const timespec pause{0, last_opener != 0 ? opener_retry_ns : claim_retry_ns};
        nanosleep(&pause, nullptr);
    }
}

claimed claim_port(const char* path, int speed, const port_claim& claim)
{
    claimed port = lock_port(path, claim.wait_ms);
    if (!port.fd.valid()) {
        return port;
    }
    if (claim.take != nullptr && find_baud_row(speed) != nullptr) {
        port.take_error = claim.take(port.fd.get());
    }
    if (port.take_error != 0) {
        port.fd.reset();
        uucp_lock_remove();
        return port;
    }
    const int flags = fcntl(port.fd.get(), F_GETFL);
    if (flags >= 0) {
        fcntl(port.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return port;
}

}  // namespace

holder_text port_holder_text()
{
    holder_text text{};
    const char* const file = uucp_lock_holding_file();
    if (const pid_t holder = uucp_lock_holder(); holder > 0) {
        std::snprintf(text.data(), text.size(), " (process %d): lock file %s", static_cast<int>(holder), file);
    }
    else if (file != nullptr) {
        std::snprintf(text.data(), text.size(), ": lock file %s is unreadable, taken over once it is a minute old",
                      file);
    }
    else if (last_opener > 0) {
        std::snprintf(text.data(), text.size(), " (process %d)", static_cast<int>(last_opener));
    }
    return text;
}

void keep_others_out(int fd)
{
    ignore_result(ioctl(fd, TIOCEXCL));
}

void let_others_in(int fd)
{
    ignore_result(ioctl(fd, TIOCNXCL));
}

int open_device(const char* path, int speed, port_claim claim)
{
    if (path == nullptr) {
        log_error("device is invalid (NULL pointer)");
        errno = EINVAL;
        return -1;
    }
    claimed port = claim_port(path, speed, claim);
    if (port.lock_error != 0) {
        errno = port.lock_error;
        return device_busy;
    }
    if (port.take_error != 0) {
        errno = port.take_error;
        return device_refused;
    }
    log_debug("Try to open device %s!\n", path);
    if (!port.fd.valid()) {
        errno = port.open_error;
        log_error("cannot open uart %s, fd is %d\n", path, port.fd.get());
        log_error("%s", std::strerror(errno));
        return -1;
    }
    if (const char* const stale = uucp_lock_in_the_way(); stale != nullptr) {
        log_error("lock file %s is in the way and cannot be removed: the port is taken without it", stale);
    }
    if (set_baud(port.fd.get(), speed) < 0) {
        // The port is let go here: a caller that gets -1 has nothing to
        // close, nor lock files to remove.
        log_error("Set Baud rate failed!!");
        port.fd.reset();
        uucp_lock_remove();
        return -1;
    }
    return port.fd.release();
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
        const line_mode_held mode(fd, for_single_byte);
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
