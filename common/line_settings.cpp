#include "line_settings.h"

// The kernel's record and request codes, not the C library's.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(termios) == sizeof(line_settings::bytes), "the kernel's record changed size");
static_assert(alignof(termios) <= alignof(line_settings));

namespace {

termios record_of(const line_settings& settings)
{
    termios record{};
    std::memcpy(&record, settings.bytes.data(), sizeof record);
    return record;
}

line_settings settings_of(const termios& record)
{
    line_settings settings;
    std::memcpy(settings.bytes.data(), &record, sizeof record);
    return settings;
}

// ECHONL would still send each line feed back, even with ECHO off.
line_settings without_echo(const line_settings& settings)
{
    termios record = record_of(settings);
    record.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    return settings_of(record);
}

// ioctl without the C library's <sys/ioctl.h>, which would bring its own
// record along.
long control(int fd, unsigned long request, void* argument)
{
    return syscall(SYS_ioctl, fd, request, argument);
}

}  // namespace

std::optional<line_settings> read_line_settings(int fd)
{
    termios record{};
    if (control(fd, TCGETS, &record) != 0) {
        return std::nullopt;
    }
    return settings_of(record);
}

int apply_line_settings(int fd, const line_settings& settings)
{
    termios record = record_of(settings);
    return control(fd, TCSETS, &record) == 0 ? 0 : -1;
}

line_settings for_single_byte(const line_settings& settings)
{
    termios record = record_of(settings);
    record.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    return settings_of(record);
}

line_settings for_keys(const line_settings& settings)
{
    termios record = record_of(for_single_byte(settings));
    // ECHONL would still show each Enter, even with ECHO off.
    record.c_lflag &= ~static_cast<tcflag_t>(ECHONL);
    // Enter is sent as the CR the key makes, not as a line feed the port
    // would send as CR LF (two line ends to the device's shell).
    record.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR);
    // Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S and Ctrl-Q are keys for the device
    // (interrupting a program on a board, a shell's search, the end of a
    // modem's text message), not for the user's terminal.
    record.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    record.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    // A terminal left with VMIN 0 would make a read return nothing at once,
    // which reads as the end of input.
    record.c_cc[VMIN] = 1;
    record.c_cc[VTIME] = 0;
    return settings_of(record);
}

line_settings for_relaying(const line_settings& settings)
{
    termios record = record_of(settings);
    record.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    record.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
    // Software flow control would take the device's 0x11 and 0x13 for
    // itself, and one stray 0x13 would stop all output to the device (the
    // keys) until a 0x11 came. It also makes the kernel look at every
    // received byte. The line's flow control is RTS/CTS.
    record.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Without canonical input these decide when a read returns: as soon
    // as one byte is there, with whatever else has arrived by then.
    record.c_cc[VMIN] = 1;
    record.c_cc[VTIME] = 0;
    return settings_of(record);
}

line_settings for_handing_back(const line_settings& found, const line_settings& in_session)
{
    termios record = record_of(without_echo(found));
    // The kernel's record keeps the speeds in the control modes.
    record.c_cflag = record_of(in_session).c_cflag;
    return settings_of(record);
}

line_mode_held::line_mode_held(int fd, change_fn change) noexcept
    : fd_(fd), found_(read_line_settings(fd))
{
    if (found_) {
        apply_line_settings(fd_, change(*found_));
    }
}

line_mode_held::~line_mode_held()
{
    if (found_) {
        // The caller may be about to report a failure by its errno.
        const int saved_errno = errno;
        apply_line_settings(fd_, *found_);
        errno = saved_errno;
    }
}
