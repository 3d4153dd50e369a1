// The processes that have a port open (port_openers.h).

#include "port_openers.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "directory_entries.h"

namespace {

// The device number of the character device at `path` (relative to `dir`,
// as fstatat takes it), or 0.
[[gnu::noinline]] dev_t device_at(int dir, const char* path, int flags = 0)
{
    struct stat info;
    return fstatat(dir, path, &info, flags) == 0 && S_ISCHR(info.st_mode) ? info.st_rdev : 0;
}

}  // namespace

dev_t char_device_at(const char* path)
{
    return device_at(AT_FDCWD, path);
}

pid_t other_opener(dev_t device)
{
    if (device == 0 || device == makedev(5, 0) || device == makedev(5, 1)) {
        return 0;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (device_at(fd, "", AT_EMPTY_PATH) == device) {
            return 0;
        }
    }
    const pid_t self = getpid();
    directory_entries processes("/proc");
    while (const char* const name = processes.next()) {
        // The processes' directories are named by their ids; others
        // ("self", "sys") read as 0.
        const long pid = std::strtol(name, nullptr, 10);
        if (pid <= 0 || pid == self) {
            continue;
        }
        std::array<char, 32> path{};
        std::snprintf(path.data(), path.size(), "/proc/%ld/fd", pid);
        directory_entries descriptors(path.data());
        while (const char* const fd = descriptors.next()) {
            // Followed, the link is the open file itself, by whatever name.
            if (device_at(descriptors.fd(), fd) == device) {
                return static_cast<pid_t>(pid);
            }
        }
    }
    return 0;
}
