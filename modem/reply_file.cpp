#include "reply_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "ending_signals.h"
#include "write_all.h"

namespace {

using path_buffer = std::array<char, PATH_MAX>;

constexpr std::string_view unanswered_record = "unanswered\n";

// `path` with `suffix`; an empty name when it does not fit.
path_buffer name_beside(const char* path, const char* suffix)
{
    path_buffer name{};
    const int length = std::snprintf(name.data(), name.size(), "%s%s", path, suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= name.size()) {
        name[0] = '\0';
    }
    return name;
}

// A new file beside `path`, under a name of its own.
struct new_file {
    unique_fd file;
    path_buffer name{};
    int error = 0;
};

new_file create_beside(const char* path)
{
    new_file created;
    created.name = name_beside(path, ".XXXXXX");
    created.file.reset(mkostemp(created.name.data(), O_CLOEXEC));
    if (!created.file.valid()) {
        created.error = created.name[0] == '\0' ? ENAMETOOLONG : errno;
    }
    return created;
}

// Files are created 0600; the reply is for any reader, as a plain create
// would make it.
int make_readable(int file)
{
    const mode_t mask = umask(0);
    umask(mask);
    return fchmod(file, 0644 & ~mask) == 0 ? 0 : errno;
}

// Gives the new file its mode and its bytes, and closes it.
int fill_reply_file(unique_fd file, std::string_view bytes)
{
    if (const int error = make_readable(file.get()); error != 0) {
        return error;
    }
    if (const int error = write_all(file.get(), bytes); error != 0) {
        return error;
    }
    return close(file.release()) == 0 ? 0 : errno;
}

// Whether the open file `fd` may be used as the next reply's file: a plain
// file of this account's, with no other name.
bool is_own_plain_file(int fd)
{
    struct stat about {};
    return fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_nlink == 1 && about.st_uid == geteuid();
}

}  // namespace

int store_reply(const char* path, std::string_view bytes)
{
    // An ending signal waits until the new file has its name or is gone
    // again.
    const ending_signals_held held;
    new_file created = create_beside(path);
    if (created.error != 0) {
        return created.error;
    }
    int error = fill_reply_file(std::move(created.file), bytes);
    if (error == 0 && rename(created.name.data(), path) != 0) {
        error = errno;
        // In a sticky directory the directory's owner is checked first;
        // a directory at the name is the fault whoever owns it.
        struct stat at {};
        if (error == EPERM && lstat(path, &at) == 0 && S_ISDIR(at.st_mode)) {
            error = EISDIR;
        }
    }
    if (error != 0) {
        unlink(created.name.data());
    }
    return error;
}

next_reply open_next_reply(const char* path)
{
    const path_buffer name = name_beside(path, ".next");
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    next_reply next{unique_fd(open(name.data(), flags, 0600))};
    if (next.file.valid() && is_own_plain_file(next.file.get())) {
        std::array<char, unanswered_record.size()> start{};
        const ssize_t got = pread(next.file.get(), start.data(), start.size(), 0);
        next.unanswered = got == static_cast<ssize_t>(start.size()) &&
                          std::string_view(start.data(), start.size()) == unanswered_record;
        return next;
    }
    // Something else stands at the name (a link, a directory, another
    // account's file): it goes, if the directory lets us, and a new file
    // takes its place.
    next.file.reset();
    if (name[0] == '\0' || (unlink(name.data()) != 0 && errno != ENOENT)) {
        next.error = name[0] == '\0' ? ENAMETOOLONG : errno;
        return next;
    }
    next.file.reset(open(name.data(), flags | O_EXCL, 0600));
    next.error = next.file.valid() ? 0 : errno;
    return next;
}

int hold_room(int next)
{
    std::array<char, reply_room> room{};
    unanswered_record.copy(room.data(), unanswered_record.size());
    const ssize_t written = pwrite(next, room.data(), room.size(), 0);
    if (written == static_cast<ssize_t>(room.size())) {
        return 0;
    }
    return written < 0 ? errno : ENOSPC;
}

int commit_reply(int next, const char* path, std::string_view bytes)
{
    const ending_signals_held held;
    const path_buffer name = name_beside(path, ".next");
    // Into the room held: neither write nor truncation takes space.
    int error = 0;
    const ssize_t written = pwrite(next, bytes.data(), bytes.size(), 0);
    if (written != static_cast<ssize_t>(bytes.size())) {
        error = written < 0 ? errno : ENOSPC;
    }
    else if (ftruncate(next, static_cast<off_t>(bytes.size())) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = make_readable(next);
    }
    if (error == 0 && rename(name.data(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(name.data());
    }
    return error;
}

void drop_next_reply(const char* path)
{
    unlink(name_beside(path, ".next").data());
}
