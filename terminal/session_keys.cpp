// The keys on their way to the port (session.h): a bounded queue, filled
// by the keyboard and emptied as fast as the port takes it, never waiting
// in a write.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "session.h"
#include "session_state.h"

namespace {

// How long the port's own output may stand still at the end before what
// it holds is dropped.
constexpr long drain_step_ns = 100'000'000;

// Sends what the port takes now of the queued keys. A failed write drops
// them: the port has gone, which the relay process finds out and ends the
// session for.
void send_queued(int port)
{
    while (the_session.queued > 0) {
        const ssize_t done = write(port, the_session.keys.data(), the_session.queued);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno == EAGAIN) {
            return;
        }
        const std::size_t taken = done > 0 ? static_cast<std::size_t>(done) : the_session.queued;
        std::memmove(the_session.keys.data(), the_session.keys.data() + taken, the_session.queued - taken);
        the_session.queued -= taken;
    }
}

int unsent_by(int port)
{
    int unsent = 0;
    return ioctl(port, TIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

}  // namespace

std::size_t session_wait_for_keys(int input, int port)
{
    // SIGCHLD, held otherwise, comes only while waiting.
    sigset_t while_waiting;
    sigprocmask(SIG_BLOCK, nullptr, &while_waiting);
    sigdelset(&while_waiting, SIGCHLD);
    for (;;) {
        if (relay_ended()) {
            return 0;
        }
        const std::size_t room = the_session.keys.size() - the_session.queued;
        if (input < 0 && room == the_session.keys.size()) {
            return room;
        }
        // A descriptor with nothing to wait for is left out: a hung-up port
        // would wake the wait for ever.
        std::array<pollfd, 2> ready{{{room > 0 ? input : -1, POLLIN, 0},
                                     {the_session.queued > 0 ? port : -1, POLLOUT, 0}}};
        if (ppoll(ready.data(), ready.size(), nullptr, &while_waiting) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return room;
        }
        if (ready[1].revents != 0) {
            send_queued(port);
        }
        if (ready[0].revents != 0) {
            return room;
        }
    }
}

void session_send_keys(int port, std::span<const unsigned char> keys)
{
    const std::size_t count = std::min(keys.size(), the_session.keys.size() - the_session.queued);
    std::memcpy(the_session.keys.data() + the_session.queued, keys.data(), count);
    the_session.queued += count;
    send_queued(port);
}

void session_finish_sending(int port)
{
    the_session.queued = 0;
    for (int unsent = unsent_by(port); unsent > 0;) {
        const timespec step{0, drain_step_ns};
        nanosleep(&step, nullptr);
        const int now = unsent_by(port);
        if (now >= unsent) {
            return;
        }
        unsent = now;
    }
}
