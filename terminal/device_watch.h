// Waiting for a serial device that has gone away (--reconnect: a USB
// adapter pulled, a modem resetting) to come back under the same path,
// without spinning: the wait blocks in poll.
//
// The directory that holds the path is watched (inotify), so that a device
// node or a link made there again is seen at once, and a modem's first
// words after its reset reach the screen. The path is also looked at once
// a second: a link whose target comes back in another directory, a
// directory that went with the device (udev's /dev/serial/by-id), a port
// that another program let go of, a system without inotify. That costs a
// wake-up and one system call a second.
//
//   device_watch watch(path)  watches the path's directory while it lives
//   watch.wait(input)         blocks until keys can be read from `input`,
//                             something changed in the directory, or a
//                             second has passed: which of them
//   watch.path_usable()       the path leads to a file this process may
//                             open for reading and writing
#pragma once

#include "unique_fd.h"

class device_watch {
public:
    enum class event { keys, changed, tick };

    explicit device_watch(const char* path) noexcept;
    [[nodiscard]] event wait(int input) noexcept;
    [[nodiscard]] bool path_usable() const noexcept;

private:
    const char* path_;
    unique_fd changes_;  // inotify's descriptor, or none
};
