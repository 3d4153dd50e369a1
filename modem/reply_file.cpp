#include "reply_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "ending_signals.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

using path_buffer = std::array<char, PATH_MAX>;

// A new file beside `path`, under a name of its own.
struct new_file {
    unique_fd file;
    path_buffer name{};
    int error = 0;
};

new_file create_beside(const char* path)
{
    new_file created;
    const int length = std::snprintf(created.name.data(), created.name.size(), "%s.XXXXXX", path);
    if (length < 0 || static_cast<std::size_t>(length) >= created.name.size()) {
        created.error = ENAMETOOLONG;
        return created;
    }
    created.file.reset(mkostemp(created.name.data(), O_CLOEXEC));
    if (!created.file.valid()) {
        created.error = errno;
    }
    return created;
}

// The directory `path` names its file in.
path_buffer directory_of(const char* path)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string_view directory = slash == std::string_view::npos ? "." : whole.substr(0, slash == 0 ? 1 : slash);
    path_buffer copy{};
    directory.copy(copy.data(), copy.size() - 1);
    return copy;
}

// Gives the new file its mode and its bytes, and closes it.
int fill_reply_file(unique_fd file, std::string_view bytes)
{
    // mkostemp creates the file 0600; the reply is for any reader.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.get(), 0644 & ~mask) != 0) {
        return errno;
    }
    if (const int error = write_all(file.get(), bytes); error != 0) {
        return error;
    }
    return close(file.release()) == 0 ? 0 : errno;
}

}  // namespace

int check_reply_file(const char* path)
{
    // A trial file: proves a new file possible, and its owner is who the
    // kernel's checks below take us for. An ending signal waits until it
    // is gone again.
    struct stat trial_file {};
    {
        const ending_signals_held held;
        const new_file trial = create_beside(path);
        if (trial.error != 0) {
            return trial.error;
        }
        const int found = fstatat(AT_FDCWD, trial.name.data(), &trial_file, 0);
        unlink(trial.name.data());
        if (found != 0) {
            return errno;
        }
    }
    struct stat at {};
    if (fstatat(AT_FDCWD, path, &at, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (S_ISDIR(at.st_mode)) {
        return EISDIR;  // what a rename of a file over it meets
    }
    // In a sticky directory only the entry's owner, the directory's owner
    // and root may replace an entry.
    struct stat directory {};
    if (fstatat(AT_FDCWD, directory_of(path).data(), &directory, 0) != 0) {
        return errno;
    }
    const uid_t me = trial_file.st_uid;
    if ((directory.st_mode & S_ISVTX) != 0 && at.st_uid != me && directory.st_uid != me && me != 0) {
        return EPERM;
    }
    return 0;
}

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
    }
    if (error != 0) {
        unlink(created.name.data());
    }
    return error;
}
