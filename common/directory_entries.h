// The names in a directory, read in batches into a buffer of fixed size
// (no heap; one C library call, getdents64). The lock directory's lock
// files and /proc's processes and their descriptors are read so.
//
//   directory_entries dir(path)   opens the directory (none: no names)
//   dir.fd()                      its descriptor, for calls relative to it
//   dir.next()                    the next name ("." and ".." included), or
//                                 nullptr at the end or on a failed read
#pragma once

#include <array>
#include <dirent.h>
#include <fcntl.h>

#include "unique_fd.h"

class directory_entries {
public:
    // Out of line, as next() is: one copy for every directory read.
    [[gnu::noinline]] explicit directory_entries(const char* path) noexcept
        : dir_(open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    [[gnu::noinline]] ~directory_entries() = default;
    directory_entries(const directory_entries&) = delete;
    directory_entries& operator=(const directory_entries&) = delete;

    [[nodiscard]] int fd() const noexcept { return dir_.get(); }

    [[nodiscard, gnu::noinline]] const char* next() noexcept
    {
        if (at_ >= got_) {
            got_ = dir_.valid() ? getdents64(dir_.get(), buffer_.data(), buffer_.size()) : -1;
            at_ = 0;
            if (got_ <= 0) {
                return nullptr;
            }
        }
        const auto* const entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
        at_ += entry->d_reclen;
        return entry->d_name;
    }

private:
    unique_fd dir_;
    alignas(dirent64) std::array<char, 1024> buffer_{};
    ssize_t got_ = 0;
    ssize_t at_ = 0;
};
