#include "reply_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "ending_signals.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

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

int store_reply(const char* path, std::string_view bytes)
{
    // An ending signal waits until the new file has its name or is gone
    // again.
    const ending_signals_held held;
    std::array<char, PATH_MAX> temporary{};
    const int length = std::snprintf(temporary.data(), temporary.size(), "%s.XXXXXX", path);
    if (length < 0 || static_cast<std::size_t>(length) >= temporary.size()) {
        return ENAMETOOLONG;
    }
    unique_fd file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    int error = fill_reply_file(std::move(file), bytes);
    if (error == 0 && rename(temporary.data(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.data());
    }
    return error;
}
