// The modem port claimed, taken and given back; its reads; the signals
// that end an exchange (modem_port.h).

#include "modem_port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <time.h>
#include <unistd.h>

#include "ending_signals.h"
#include "statuses.h"
#include "util.h"
#include "uucp_lock.h"
#include "write_all.h"

namespace {

constexpr int modem_speed = 115200;

volatile sig_atomic_t caught_signal = 0;
// The signal mask as found: the waits for the modem let the ending signals
// in with it.
sigset_t waiting_mask;

extern "C" void note_ending_signal(int signal_number)
{
    caught_signal = signal_number;
}

// The port is the exchange's: echo off (ECHO, and ECHONL, which would
// still send each line feed back) before anything else is set on it, so
// that nothing the modem sends from now on goes back to it. (The C
// library's calls: the shared modes would cost this small tool more than
// they save.)
int take_modem_port(int port)
{
    termios settings{};
    if (tcgetattr(port, &settings) == 0) {
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(port, TCSANOW, &settings);
    }
    keep_others_out(port);
    return 0;
}

// Names the holder, and its lock file, where one is known.
void report_busy_port(const char* path)
{
    dprintf(STDERR_FILENO, "cellctl3: %s: the modem port is in use by another program%s\n", path,
            port_holder_text().data());
}

}  // namespace

claimed_port claim_modem_port(const char* path, int wait_ms)
{
    // The claim waits without opening the port while another program holds
    // it: a port's last close drops what it has received, and an exchange
    // that gave up must not lose the answer the modem owes the port.
    const port_claim claim{.wait_ms = wait_ms, .take = take_modem_port};
    const int fd = open_device(path, modem_speed, claim);
    if (fd == device_busy) {
        report_busy_port(path);
        return {.status = status_port_busy};
    }
    if (fd < 0) {
        const int error = errno;
        dprintf(STDERR_FILENO, "cellctl3: %s: %s\n", path, std::strerror(error));
        return {.status = status_of(error)};
    }
    return {.fd = fd};
}

// The line as the exchange's framing needs it, whatever another program
// left on the port (raw, -icrnl, inlcr, ocrnl ...): each byte as it comes
// (no canonical input, no signal or editing characters, so a NUL or a
// Ctrl-C from the modem is a byte like any other), CR read as a line feed
// and no other translation, no stripping, no software flow control; the
// command line sent as given (no output processing).
modem_port::modem_port(int fd) noexcept : fd_(fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);  // the only status flag it has to change
    if (tcgetattr(fd, &found_) != 0) {
        return;
    }
    termios changed = found_;
    changed.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | IUCLC | ISTRIP | PARMRK | IXON | IXOFF | IXANY);
    changed.c_iflag |= ICRNL;
    changed.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
    changed_ = tcsetattr(fd, TCSANOW, &changed) == 0;
}

void modem_port::release() noexcept
{
    if (changed_) {
        tcsetattr(fd_.get(), TCSANOW, &found_);
        changed_ = false;
    }
    if (fd_.valid()) {
        let_others_in(fd_.get());
    }
    fd_.reset();
    uucp_lock_remove();
}

void catch_ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal_number : ending_signals) {
        sigaddset(&ending, signal_number);
    }
    // The mask as found is what the waits let the signals in with.
    sigprocmask(SIG_BLOCK, &ending, &waiting_mask);
    for (const int signal_number : ending_signals) {
        signal(signal_number, note_ending_signal);
    }
}

void end_by_caught_signal()
{
    // One held back since the exchange last waited is caught now.
    sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
    const int signal_number = caught_signal;
    if (signal_number != 0) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
    }
}

// One byte from the port by the deadline, whoever else reads the port: a
// byte seen ready may be gone when we read. The ending signals come in
// only while it waits, so none is missed between a check and a wait.
int read_byte(int port, const deadline& by)
{
    for (;;) {
        if (caught_signal != 0) {
            return -EINTR;
        }
        unsigned char byte = 0;
        const ssize_t got = read(port, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got == 0) {
            return -EIO;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return -errno;
        }
        const int left = by.ms_left();
        if (left == 0) {
            return -ETIMEDOUT;
        }
        const timespec wait{left / 1000, (left % 1000) * 1'000'000L};
        pollfd ready{port, POLLIN, 0};
        if (ppoll(&ready, 1, left < 0 ? nullptr : &wait, &waiting_mask) < 0 && errno != EINTR) {
            return -errno;
        }
    }
}

int send_to_modem(int port, std::string_view bytes, const deadline& by)
{
    return write_all(port, bytes, by);
}
