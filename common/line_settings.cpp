#include "line_settings.h"

// The kernel's record and request codes, not the C library's.
#include <asm/ioctls.h>
#include <asm/termbits.h>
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

// ioctl without the C library's <sys/ioctl.h>, which would bring its own
// record along.
long control(int fd, unsigned long request, void* argument)
{
    return syscall(SYS_ioctl, fd, request, argument);
}

}  // namespace

int read_line_settings(int fd, line_settings& settings)
{
    termios record{};
    if (control(fd, TCGETS, &record) != 0) {
        return -1;
    }
    std::memcpy(settings.bytes.data(), &record, sizeof record);
    return 0;
}

int apply_line_settings(int fd, const line_settings& settings)
{
    termios record = record_of(settings);
    return control(fd, TCSETS, &record) == 0 ? 0 : -1;
}

line_settings without_canonical_echo(const line_settings& settings)
{
    termios record = record_of(settings);
    record.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    line_settings changed;
    std::memcpy(changed.bytes.data(), &record, sizeof record);
    return changed;
}
