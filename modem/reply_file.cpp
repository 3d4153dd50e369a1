// The reply file and the next reply's file (reply_file.h).

#include "reply_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

#include "ending_signals.h"

namespace {

constexpr const char* reply_path = CELLCTL3_REPLY_FILE;
constexpr const char* next_path = CELLCTL3_REPLY_FILE ".next";
constexpr char temporary_name[] = CELLCTL3_REPLY_FILE ".XXXXXX";

constexpr std::string_view unanswered_record = "unanswered\n";

// Files are created 0600; the reply is for any reader, as a plain create
// would make it.
int make_readable(int file)
{
    const mode_t mask = umask(0);
    umask(mask);
    return fchmod(file, 0644 & ~mask) == 0 ? 0 : errno;
}

// `bytes` written at the start of `file`: 0 or the system error code. A
// regular file takes a write whole, but for want of room.
int write_at_start(int file, std::string_view bytes)
{
    const ssize_t written = pwrite(file, bytes.data(), bytes.size(), 0);
    if (written == static_cast<ssize_t>(bytes.size())) {
        return 0;
    }
    return written < 0 ? errno : ENOSPC;
}

// The system's code for a failed rename to the reply file's name. In a
// sticky directory the owner is checked first (EPERM): a directory at the
// name is the fault whoever owns it.
int rename_error()
{
    const int error = errno;
    struct stat at {};
    if (error == EPERM && fstatat(AT_FDCWD, reply_path, &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(at.st_mode)) {
        return EISDIR;
    }
    return error;
}

// Whether the open file `fd` may be used as the next reply's file: a plain
// file of this account's, with no other name.
bool is_own_plain_file(int fd)
{
    struct stat about {};
    return fstatat(fd, "", &about, AT_EMPTY_PATH) == 0 && S_ISREG(about.st_mode) && about.st_nlink == 1 &&
           about.st_uid == geteuid();
}

}  // namespace

int store_reply(std::string_view bytes)
{
    // An ending signal waits until the new file has its name or is gone
    // again.
    const ending_signals_held held;
    std::array<char, sizeof temporary_name> name{};
    std::memcpy(name.data(), temporary_name, name.size());
    const unique_fd file(mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    int error = make_readable(file.get());
    if (error == 0) {
        error = write_at_start(file.get(), bytes);
    }
    if (error == 0 && rename(name.data(), reply_path) != 0) {
        error = rename_error();
    }
    if (error != 0) {
        unlink(name.data());
    }
    return error;
}

next_reply open_next_reply()
{
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    next_reply next{unique_fd(open(next_path, flags, 0600))};
    if (next.file.valid() && is_own_plain_file(next.file.get())) {
        std::array<char, unanswered_record.size()> start{};
        next.unanswered = read(next.file.get(), start.data(), start.size()) == static_cast<ssize_t>(start.size()) &&
                          std::string_view(start.data(), start.size()) == unanswered_record;
        return next;
    }
    // Something else stands at the name (a link, a directory, another
    // account's file): it goes, if the directory lets us, and a new file
    // takes its place.
    next.file.reset();
    if (unlink(next_path) != 0 && errno != ENOENT) {
        next.error = errno;
        return next;
    }
    next.file.reset(open(next_path, flags | O_EXCL, 0600));
    next.error = next.file.valid() ? 0 : errno;
    return next;
}

int hold_room(int next)
{
    std::array<char, reply_room> room{};
    std::memcpy(room.data(), unanswered_record.data(), unanswered_record.size());
    return write_at_start(next, {room.data(), room.size()});
}

int commit_reply(int next, std::string_view bytes)
{
    // Into the room held: neither the write nor the truncation takes space.
    int error = write_at_start(next, bytes);
    if (error == 0 && ftruncate(next, static_cast<off_t>(bytes.size())) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = make_readable(next);
    }
    if (error == 0 && rename(next_path, reply_path) != 0) {
        error = rename_error();
    }
    if (error != 0) {
        unlink(next_path);
    }
    return error;
}

void drop_next_reply()
{
    unlink(next_path);
}
