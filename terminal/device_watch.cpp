// A wait for a device's path to come back (device_watch.h). inotify and
// access are called through syscall, which the program imports already:
// each import more would make the program larger, on a board's budget.
#include "device_watch.h"

#include <array>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How long a wait lasts at most, when nothing happens: the path is looked
// at again then.
constexpr int look_again_ms = 1000;

}  // namespace

device_watch::device_watch(const char* path) noexcept
    : path_(path), changes_(static_cast<int>(syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC)))
{
    // The directory: what comes before the last '/', "/" for one at the
    // start, "." for none.
    std::array<char, 4096> directory;
    std::size_t length = 0;
    for (std::size_t at = 0; path[at] != '\0'; ++at) {
        if (path[at] == '/') {
            length = at == 0 ? 1 : at;
        }
    }
    if (length >= directory.size() || !changes_.valid()) {
        return;
    }
    for (std::size_t at = 0; at < length; ++at) {
        directory[at] = path[at];
    }
    if (length == 0) {
        directory[length++] = '.';
    }
    directory[length] = '\0';
    // A node or link made, moved there or given its permissions.
    syscall(SYS_inotify_add_watch, changes_.get(), directory.data(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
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
    return syscall(SYS_faccessat, AT_FDCWD, path_, R_OK | W_OK, 0) == 0;
}
