// Reads and writes of the test's ends, each bounded by a deadline on the
// project's monotonic clock. One wait and one read (read_some) is the step
// every reader here is made of; writing everything is common/write_all.h's
// job, the same loop the programs use.
#include "pty_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

#include "ignore_result.h"
#include "kept_fd.h"
#include "monotonic_clock.h"
#include "write_all.h"

namespace harness {

namespace {

enum class read_result { data, timeout, ended };

// One wait and one read: appends what came to `seen`. `ended`: end of
// input, or a pty whose other side is closed (EIO).
read_result read_some(int fd, std::string& seen, deadline by)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, by.ms_left()) <= 0) {
        return read_result::timeout;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        seen.append(chunk, static_cast<std::size_t>(got));
        return read_result::data;
    }
    return got == 0 || errno != EAGAIN ? read_result::ended : read_result::data;
}

}  // namespace

serial_pty open_serial_pty()
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::abort();
    }
    serial_pty pty{unique_fd(master), ttyname(slave)};
    close(slave);
    set_nonblocking(master);
    return pty;
}

termios settings_of(int master)
{
    termios settings{};
    tcgetattr(master, &settings);
    return settings;
}

bool read_until(int fd, std::string_view wanted, std::string& seen, duration timeout)
{
    const deadline by = deadline::after_ms(timeout.count());
    while (seen.find(wanted) == std::string::npos) {
        switch (read_some(fd, seen, by)) {
        case read_result::data: break;
        case read_result::timeout: return false;
        case read_result::ended:
            // A pty master reports a hang-up until somebody opens the slave
            // side: the program may be about to.
            if (by.passed()) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
            break;
        }
    }
    return true;
}

std::string drain(int fd, duration timeout)
{
    const deadline by = deadline::after_ms(timeout.count());
    std::string seen;
    while (read_some(fd, seen, by) == read_result::data) {
    }
    return seen;
}

void write_all(int fd, std::string_view bytes)
{
    ignore_result(::write_all(fd, bytes));
}

std::string pump(int to, std::string_view bytes, int from, std::size_t wanted, duration timeout)
{
    const deadline by = deadline::after_ms(timeout.count());
    std::string seen;
    while (seen.size() < wanted && !by.passed()) {
        std::array<pollfd, 2> ready{{{from, POLLIN, 0}, {to, static_cast<short>(bytes.empty() ? 0 : POLLOUT), 0}}};
        if (poll(ready.data(), ready.size(), by.ms_left()) <= 0) {
            break;
        }
        // A piece at a time: the other side may not take more until the
        // test has read what the program sent back.
        if ((ready[1].revents & POLLOUT) != 0) {
            const ssize_t done = write(to, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
            if (done > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(done));
            }
        }
        if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            read_some(from, seen, by) == read_result::ended) {
            break;
        }
    }
    return seen;
}

bool eventually(const std::function<bool()>& condition, duration timeout)
{
    const deadline by = deadline::after_ms(timeout.count());
    while (!condition()) {
        if (by.passed()) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace harness
