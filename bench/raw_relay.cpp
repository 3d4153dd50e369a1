// raw_relay: the least a terminal can do, the yardstick the benches hold
// the terminals against. Both ptys raw (cfmakeraw), one poll over both and,
// per side that is ready, one read and one write of what it gave: what is
// left is the cost of the ptys and of the scheduler, which every terminal
// pays too.
//
//   raw_relay [--linkterm-modes] DEVICE
//
// Standard input and output are the user's terminal. --linkterm-modes puts
// the ptys in the modes varo_linkterm puts them in instead, with the
// program's own mode functions (line_settings.h): the user's terminal in
// key mode (its output processing as found: a line feed shown as CR LF),
// the device in relaying mode (raw but for its output processing: a line
// feed sent as CR LF).
//
// Ends when either side ends (end of input, a hang-up) or on a signal. The
// settings of the user's terminal are not put back: the bench's ptys are
// thrown away after the run.

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "line_settings.h"
#include "write_all.h"

namespace {

void make_raw(int fd)
{
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
}

void set_linkterm_modes(int terminal, int device)
{
    if (const auto found = read_line_settings(terminal)) {
        apply_line_settings(terminal, for_keys(*found));
    }
    if (const auto found = read_line_settings(device)) {
        apply_line_settings(device, for_relaying(*found));
    }
}

// One read from `from` and one write of it to `to`; false once `from` has
// ended or `to` takes nothing more.
bool pass_on(int from, int to)
{
    static std::array<char, 65536> buffer{};
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got <= 0) {
        return false;
    }
    return write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const bool linkterm_modes = argc == 3 && std::string_view(argv[1]) == "--linkterm-modes";
    if (argc != 2 && !linkterm_modes) {
        std::fprintf(stderr, "usage: raw_relay [--linkterm-modes] DEVICE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    const int device = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0) {
        std::perror(path);
        return 1;
    }
    if (linkterm_modes) {
        set_linkterm_modes(STDIN_FILENO, device);
    }
    else {
        make_raw(STDIN_FILENO);
        make_raw(device);
    }
    std::array<pollfd, 2> ready{{{STDIN_FILENO, POLLIN, 0}, {device, POLLIN, 0}}};
    for (;;) {
        if (poll(ready.data(), ready.size(), -1) < 0) {
            continue;
        }
        if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pass_on(STDIN_FILENO, device)) {
            return 0;
        }
        if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pass_on(device, STDOUT_FILENO)) {
            return 0;
        }
    }
}
