// A wait for a device's path to come back (device_watch.h).
#include "device_watch.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// How long a wait lasts at most, when nothing happens: the path is looked
// at again then.
constexpr int look_again_ms = 1000;

}  // namespace

device_watch::device_watch(const char* path) noexcept
    : path_(path), changes_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    std::array<char, 4096> directory{'.'};
    if (const char* slash = std::strrchr(path, '/'); slash != nullptr) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (length >= directory.size()) {
            return;
        }
        std::memcpy(directory.data(), path, length);
        directory[length] = '\0';
    }
    if (changes_.valid()) {
        // A node or link made, moved there or given its permissions.
        inotify_add_watch(changes_.get(), directory.data(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    }
}

device_watch::event device_watch::wait(int input) noexcept
{
    std::array<pollfd, 2> ready{{{input, POLLIN, 0}, {changes_.get(), POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), look_again_ms) <= 0) {
        return event::tick;
    }
    if (ready[0].revents != 0) {
        return event::keys;
    }
    // What changed is not read: the path is looked at whatever it was.
    alignas(inotify_event) std::array<char, 4096> changes;
    while (read(changes_.get(), changes.data(), changes.size()) > 0) {
    }
    return event::changed;
}

bool device_watch::path_usable() const noexcept
{
    return access(path_, R_OK | W_OK) == 0;
}
