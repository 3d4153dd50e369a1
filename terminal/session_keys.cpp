// The keys on their way to the port (session.h): a bounded queue that the
// keyboard reads keys into and the port takes them from, as fast as it
// will, never waiting in a write.
#include <array>
#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "session.h"
#include "session_state.h"

namespace {

// Keys typed and not yet taken by the port, from `sent` to `read`: a line
// or two of typing, and a paste's piece as the user's terminal hands it
// over. Keys are read in after `read`; once the port has taken all, both
// go back to the start.
struct key_queue {
    std::array<unsigned char, 4096> keys;
    std::size_t sent;
    std::size_t read;
};
key_queue queue;

// After the escape code, keys are dropped until the user's terminal has
// been quiet this long (a long paste arrives in pieces), or at most for
// the limit.
constexpr int pending_keys_quiet_ms = 100;
constexpr int pending_keys_limit_ms = 5000;

std::span<unsigned char> room()
{
    return std::span(queue.keys).subspan(queue.read);
}

// Sends what the port takes now of the queued keys. A failed write drops
// them: the port has gone, which the relay process finds out and ends the
// session for.
void send_queued(int port)
{
    while (queue.sent < queue.read) {
        const ssize_t done = write(port, queue.keys.data() + queue.sent, queue.read - queue.sent);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno == EAGAIN) {
            return;
        }
        queue.sent = done > 0 ? queue.sent + static_cast<std::size_t>(done) : queue.read;
    }
    queue.sent = 0;
    queue.read = 0;
}

// After the escape code: what the user's terminal holds or is still
// receiving would go to the shell that reads the terminal next, and run
// there. Drops it until the terminal has been quiet for a moment, within a
// bound. A pipe's rest is for its next reader.
void discard_pending_keys(int fd)
{
    if (the_session.keyboard_found == 0) {
        return;
    }
    const deadline limit = deadline::after_ms(pending_keys_limit_ms);
    pollfd keys{fd, POLLIN, 0};
    do {
        tcflush(fd, TCIFLUSH);
    } while (poll(&keys, 1, pending_keys_quiet_ms) > 0 && (keys.revents & POLLIN) != 0 && !limit.passed());
}

}  // namespace

std::span<unsigned char> session_wait_for_keys(int input, int port)
{
    // The end of input: every key goes out, and what the port holds too.
    if (input < 0) {
        the_session.keep_unsent = 1;
    }
    for (;;) {
        const bool queued = queue.sent < queue.read;
        if (input < 0 && !queued) {
            return room();
        }
        // A descriptor with nothing to wait for is left out: a hung-up port
        // would wake the wait for ever.
        std::array<pollfd, 3> ready{{{room().empty() ? -1 : input, POLLIN, 0},
                                     {queued ? port : -1, POLLOUT, 0},
                                     {the_session.relay_watch, POLLIN, 0}}};
        if (poll(ready.data(), ready.size(), -1) < 0) {
            continue;
        }
        if (ready[2].revents != 0) {
            return {};
        }
        if (ready[1].revents != 0) {
            send_queued(port);
        }
        if (ready[0].revents != 0) {
            return room();
        }
    }
}

void session_send_keys(int port, std::size_t count)
{
    queue.read += std::min(count, room().size());
    send_queued(port);
}

void session_drop_keys(int input)
{
    discard_pending_keys(input);
    queue.sent = 0;
    queue.read = 0;
}
