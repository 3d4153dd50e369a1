// unique_fd: the owner of one file descriptor, closed when the owner goes.
//
// Move-only. reset() and the destructor keep errno as it was, so an owner
// can go out of scope between a failing call and the report of its error.
// A close is never retried: on Linux the descriptor is gone either way.
// There is no operator!: descriptor 0 is valid, so ask valid().
// A borrowed descriptor is passed as a plain int.
#pragma once

#include <cerrno>
#include <unistd.h>

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            const int saved_errno = errno;
            ::close(fd_);
            errno = saved_errno;
        }
        fd_ = fd;
    }
    bool operator!() const = delete;

private:
    int fd_ = -1;
};
