// The reply file and the next reply's file (reply_file.h).

#include "reply_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decimal_text.h"
#include "ending_signals.h"
#include "ignore_result.h"
#include "write_all.h"

namespace {

constexpr char unique_suffix[] = ".XXXXXX";

// Files are created 0600; the reply is for any reader, as a plain create
// would make it.
int make_readable(int file)
{
    const mode_t mask = umask(0);
    umask(mask);
    return fchmod(file, 0644 & ~mask) == 0 ? 0 : errno;
}

// A new file beside `path`, under a unique name kept in `name`: its
// descriptor, or -1 with errno set.
int make_beside(const char* path, std::array<char, PATH_MAX>& name)
{
    if (std::strlen(path) + sizeof unique_suffix > name.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(stpcpy(name.data(), path), unique_suffix);
    return mkostemp(name.data(), O_CLOEXEC);
}

// A new file without a name in the directory of `path` (O_TMPFILE), which
// a SIGKILL leaves nothing of: its descriptor, or -1 with errno set.
// `scratch` holds the directory's name meanwhile.
int make_unnamed(const char* path, std::array<char, PATH_MAX>& scratch)
{
    const char* const slash = std::strrchr(path, '/');
    const std::size_t length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length + 1 > scratch.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(scratch.data(), slash == nullptr ? "." : path, slash == nullptr ? 1 : length);
    scratch[slash == nullptr ? 1 : length] = '\0';
    return ::open(scratch.data(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file `file` a name of its own beside `path`, kept in
// `name`: "<path>.<process id><letter>", the first that no one has taken.
// Returns 0 or the system error code.
int name_beside(int file, const char* path, std::array<char, PATH_MAX>& name)
{
    std::array<char, 32> link{};
    *put_decimal(stpcpy(link.data(), "/proc/self/fd/"), static_cast<unsigned long>(file)) = '\0';
    if (std::strlen(path) + 24 > name.size()) {
        return ENAMETOOLONG;
    }
    char* at = stpcpy(name.data(), path);
    *at++ = '.';
    at = put_decimal(at, static_cast<unsigned long>(getpid()));
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        at[0] = letter;
        at[1] = '\0';
        if (linkat(AT_FDCWD, link.data(), AT_FDCWD, name.data(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// `bytes` written at `offset` of `file`: 0 or the system error code. A
// regular file takes a write whole, but for want of room.
int write_at(int file, std::string_view bytes, off_t offset)
{
    const ssize_t written = pwrite(file, bytes.data(), bytes.size(), offset);
    if (written == static_cast<ssize_t>(bytes.size())) {
        return 0;
    }
    return written < 0 ? errno : ENOSPC;
}

// Renames `name` to `path`. Returns 0 or the system's code: in a sticky
// directory the owner is checked first (EPERM), but a directory at the
// name is the fault whoever owns it.
int rename_to(const char* name, const char* path)
{
    if (rename(name, path) == 0) {
        return 0;
    }
    const int error = errno;
    struct stat at {};
    if (error == EPERM && lstat(path, &at) == 0 && S_ISDIR(at.st_mode)) {
        return EISDIR;
    }
    return error;
}

// Empties the file at `path` where it is a plain file of this account's
// with no other name (no link followed, nobody else's file written).
void empty_own_file(const char* path)
{
    const unique_fd file(open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat about {};
    if (file.valid() && fstat(file.get(), &about) == 0 && S_ISREG(about.st_mode) && about.st_nlink == 1 &&
        about.st_uid == geteuid()) {
        ignore_result(ftruncate(file.get(), 0));
    }
}

}  // namespace

int store_reply(const char* path, std::string_view bytes)
{
    // An ending signal waits until the new file has its name or is gone
    // again.
    const ending_signals_held held;
    reply_out out;
    int error = out.open(path, -1, bytes.size());
    if (error == 0) {
        error = out.put(bytes);
    }
    error = error != 0 ? error : out.commit();
    if (error != 0) {
        empty_own_file(path);
    }
    return error;
}

reply_out::~reply_out()
{
    if (file_.valid() && named_) {
        unlink(name_.data());
    }
}

int reply_out::open(const char* path, int fd, std::size_t room)
{
    path_ = path;
    fd_ = fd;
    if (path == nullptr) {
        return 0;
    }
    const ending_signals_held held;
    // Without a name where the kernel and /proc allow it (a kernel that
    // knows no O_TMPFILE, or a file system without it, says so as EISDIR
    // or EOPNOTSUPP), else under a unique name.
    named_ = access("/proc/self/fd", X_OK) != 0;
    if (!named_) {
        file_.reset(make_unnamed(path, name_));
        named_ = !file_.valid() && (errno == EISDIR || errno == EOPNOTSUPP);
    }
    if (named_) {
        file_.reset(make_beside(path, name_));
    }
    if (!file_.valid()) {
        return errno;
    }
    const std::array<char, reply_room> zeros{};
    const int error = write_at(file_.get(), {zeros.data(), room}, 0);
    if (error != 0 && named_) {
        unlink(name_.data());
    }
    if (error != 0) {
        file_.reset();
    }
    return error;
}

int reply_out::put(std::string_view bytes)
{
    if (path_ == nullptr) {
        return write_all(fd_, bytes);
    }
    const int error = write_at(file_.get(), bytes, written_);
    written_ += error == 0 ? static_cast<off_t>(bytes.size()) : 0;
    return error;
}

int reply_out::commit()
{
    if (path_ == nullptr) {
        return 0;
    }
    // Into the room held: neither the truncation nor the rename takes space.
    const ending_signals_held held;
    int error = ftruncate(file_.get(), written_) == 0 ? make_readable(file_.get()) : errno;
    if (error == 0 && !named_) {
        error = name_beside(file_.get(), path_, name_);
        named_ = error == 0;
    }
    if (error == 0) {
        error = rename_to(name_.data(), path_);
    }
    if (error == 0) {
        file_.reset();  // it is the reply file now
    }
    return error;
}
