// The keys on their way to the port (session.h): a bounded queue that the
// keyboard reads keys into and the port takes them from, as fast as it
// will, never waiting in a write; the reads of the keys and of the port.
#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "log.h"
#include "monotonic_clock.h"
#include "session.h"
#include "session_state.h"
#include "util.h"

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

// At the end, keys are dropped until the user's terminal has been quiet
// this long (a long paste arrives in pieces), or at most for the limit.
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

}  // namespace

ssize_t session_read(int fd, std::span<unsigned char> buffer)
{
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            return got;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        log_debug("fd %d ERROR\n", fd);
        return -1;
    }
}

ssize_t session_read_keys(int fd, std::span<unsigned char> keys)
{
    if (the_session.keyboard_found != 0) {
        return session_read(fd, keys);
    }
    // One byte: nothing past the escape key is read.
    const int value = getche(fd);
    if (value < 0) {
        return -1;
    }
    keys[0] = static_cast<unsigned char>(value);
    return 1;
}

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

void session_drop_keys()
{
    queue.sent = 0;
    queue.read = 0;
}

// At the end: what the user's terminal holds or is still receiving (the
// rest of a paste, keys typed ahead) would go to the shell that reads the
// terminal next, and run there. Drops it until the terminal has been quiet
// for a moment, within a bound. The keyboard process does it; the relay
// only once the keyboard process is gone (a keyboard process that read
// keys the relay has dropped would wait for more), also from the
// background: the shell may have the terminal already. A pipe's rest is
// for its next reader. Async-signal-safe.
void drop_typed_keys()
{
    if (the_session.keyboard_found == 0) {
        return;
    }
    if (the_session.in_relay != 0) {
        if (getppid() == the_session.keyboard) {
            return;
        }
        // From the background, flushing would stop the relay (SIGTTOU).
        install(SIGTTOU, SIG_IGN, 0);
    } else if (!keyboard_is_ours()) {
        return;
    }
    const deadline limit = deadline::after_ms(pending_keys_limit_ms);
    pollfd keys{STDIN_FILENO, POLLIN, 0};
    do {
        tcflush(STDIN_FILENO, TCIFLUSH);
    } while (poll(&keys, 1, pending_keys_quiet_ms) > 0 && (keys.revents & (POLLHUP | POLLERR)) == 0 &&
             !limit.passed());
}
