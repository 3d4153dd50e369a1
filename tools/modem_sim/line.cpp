// Opening the simulator's line (see line.h). Each way reports its own
// failure on standard error, naming what it could not open.

#include "line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Points `link` at `target`, replacing an earlier link but nothing else.
bool make_link(const char* link, const char* target)
{
    struct stat existing{};
    if (lstat(link, &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "modem_sim: %s exists and is not a link\n", link);
            return false;
        }
        unlink(link);
    }
    if (symlink(target, link) != 0) {
        std::fprintf(stderr, "modem_sim: cannot link %s: %s\n", link, std::strerror(errno));
        return false;
    }
    return true;
}

// A pty of the simulator's own, its slave side linked from `link` if given.
line open_pty(const char* link)
{
    line port{line_kind::pty, unique_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), nullptr};
    if (!port.fd.valid() || grantpt(port.fd.get()) != 0 || unlockpt(port.fd.get()) != 0) {
        std::fprintf(stderr, "modem_sim: cannot open a pty: %s\n", std::strerror(errno));
        port.fd.reset();
        return port;
    }
    port.path = ptsname(port.fd.get());
    // A new pty's master shows nobody on the slave side as somebody until
    // the slave has been opened and closed once: without this, reports
    // would go out before any program has the port, and the port's echo,
    // on after boot, would hand them back as input.
    { const unique_fd once(open(port.path, O_RDWR | O_NOCTTY | O_CLOEXEC)); }
    if (link != nullptr && !make_link(link, port.path)) {
        port.fd.reset();
    }
    return port;
}

// A Unix stream socket connected to `path`.
unique_fd connect_to(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return unique_fd();
    }
    std::strcpy(address.sun_path, path);
    unique_fd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.valid() &&
        connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        socket_fd.reset();
    }
    return socket_fd;
}

// The terminal device at `path`, made raw with echo off and its modem
// lines ignored: it starts with the kernel's defaults, which would echo
// and translate what the modem hears.
unique_fd open_terminal(const char* path)
{
    unique_fd device(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!device.valid() || tcgetattr(device.get(), &settings) != 0) {
        device.reset();
        return device;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL;
    if (tcsetattr(device.get(), TCSANOW, &settings) != 0) {
        device.reset();
    }
    return device;
}

}  // namespace

line open_line(const options& knobs)
{
    if (knobs.connect != nullptr) {
        line port{line_kind::socket, connect_to(knobs.connect), knobs.connect};
        if (!port.fd.valid()) {
            std::fprintf(stderr, "modem_sim: cannot connect to %s: %s\n", knobs.connect, std::strerror(errno));
        }
        return port;
    }
    if (knobs.device != nullptr) {
        line port{line_kind::terminal, open_terminal(knobs.device), knobs.device};
        if (!port.fd.valid()) {
            std::fprintf(stderr, "modem_sim: cannot use %s: %s\n", knobs.device, std::strerror(errno));
        }
        return port;
    }
    return open_pty(knobs.link);
}

// A serial port drops what nobody read when its last user closes it; a pty
// keeps it for the next one. Dropping it means that a reply left unread by
// one user never reaches the next.
void forget_unread_input(const line& port)
{
    const unique_fd slave(open(port.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (slave.valid()) {
        tcflush(slave.get(), TCIFLUSH);
    }
}
