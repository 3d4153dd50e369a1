// A descriptor the test keeps for itself (a pty master, its ends of a
// program's pipes). Non-blocking, because every wait of the harness is a
// poll with a deadline; close-on-exec, because a device master inherited by
// a program would keep the device from ever hanging up. Shared by the units
// that make such descriptors; not part of what the tests see.
#pragma once

#include <fcntl.h>

namespace harness {

inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace harness
