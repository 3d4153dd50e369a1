// write_all(fd, bytes[, by]): every byte of `bytes` to `fd`, in as many
// writes as it takes. A write cut short by a signal is retried; on a
// non-blocking descriptor that is full, it waits for room (poll) until the
// deadline. Returns 0, ETIMEDOUT, or the system error code of the write
// that failed (EIO for a write that took nothing). Half a command line
// would be another command, and half a relayed chunk a hole in the data:
// whoever writes, writes all or says why not.
#pragma once

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <span>
#include <string_view>
#include <unistd.h>

#include "monotonic_clock.h"

[[nodiscard]] inline int write_all(int fd, std::string_view bytes, deadline by = deadline::never()) noexcept
{
    while (!bytes.empty()) {
        const ssize_t done = write(fd, bytes.data(), bytes.size());
        if (done > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(done));
            continue;
        }
        if (done == 0) {
            return EIO;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return errno;
        }
        const int left = by.ms_left();
        if (left == 0) {
            return ETIMEDOUT;
        }
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, left) < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

[[nodiscard]] inline int write_all(int fd, std::span<const unsigned char> bytes,
                                   deadline by = deadline::never()) noexcept
{
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), by);
}
