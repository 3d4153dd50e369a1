// The record of an answer the modem owes its port (answer_record.h).

#include "answer_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decimal_text.h"
#include "ignore_result.h"
#include "monotonic_clock.h"

namespace {

// As the port's lock files have it (uucp_lock.h): the first that is a
// directory.
constexpr char lock_directories[2][10] = {"/var/lock", "/run/lock"};
constexpr char record_suffix[] = ".unanswered";
constexpr int open_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The longest record: a time in decimal and a line feed.
constexpr std::size_t record_size = 21;

std::int64_t now_ms()
{
    return monotonic_ns() / 1'000'000;
}

const char* base_name(const char* path)
{
    const char* const slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A plain file with no other name: nothing planted there can make a write
// to it land elsewhere.
bool is_plain_file(int fd)
{
    struct stat about {};
    return fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_nlink == 1;
}

// Since when the record in `fd` says an answer is owed: -1 for an empty
// record; now for one that is no time, or a time to come.
std::int64_t owed_since(int fd)
{
    std::array<char, record_size> text{};
    const ssize_t got = pread(fd, text.data(), text.size(), 0);
    if (got <= 0) {
        return -1;
    }
    std::int64_t since = 0;
    ssize_t at = 0;
    for (; at < got && at < 19 && text[at] >= '0' && text[at] <= '9'; ++at) {
        since = since * 10 + (text[at] - '0');
    }
    const std::int64_t now = now_ms();
    return at == 0 || since > now ? now : since;
}

}  // namespace

answer_record::answer_record(const char* port) noexcept
{
    // Static: a path's room on the stack would want probing.
    static std::array<char, PATH_MAX> kernel_name;
    const char* const name = base_name(realpath(port, kernel_name.data()) != nullptr ? kernel_name.data() : port);
    for (const char* directory : lock_directories) {
        struct stat info {};
        if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        const std::size_t length = std::strlen(directory) + 1 + std::strlen(name) + sizeof record_suffix;
        if (*name == '\0' || length > path_.size()) {
            return;
        }
        char* at = stpcpy(path_.data(), directory);
        *at++ = '/';
        std::strcpy(stpcpy(at, name), record_suffix);
        break;
    }
    if (path_[0] == '\0') {
        return;
    }
    file_.reset(open(path_.data(), open_flags));
    if (file_.valid() && is_plain_file(file_.get())) {
        since_ms_ = owed_since(file_.get());
        return;
    }
    // Not a record (a link, a directory, a file with another name, one this
    // account may not write): removed where the directory lets us.
    if (file_.valid() || errno != ENOENT) {
        file_.reset();
        unlink(path_.data());
    }
}

int answer_record::owed_ms(int timeout_ms) const noexcept
{
    if (since_ms_ < 0) {
        return 0;
    }
    const std::int64_t left = since_ms_ + timeout_ms - now_ms();
    return left <= 0 ? 0 : left > timeout_ms ? timeout_ms : static_cast<int>(left);
}

void answer_record::owe() noexcept
{
    if (path_[0] == '\0') {
        return;
    }
    if (!file_.valid()) {
        file_.reset(open(path_.data(), open_flags | O_CREAT | O_EXCL, 0666));
        if (!file_.valid()) {
            return;
        }
        fchmod(file_.get(), 0666);  // for every account, whatever the umask
    }
    std::array<char, record_size> text{};
    char* const end = put_decimal(text.data(), static_cast<unsigned long long>(now_ms()));
    *end = '\n';
    const auto length = static_cast<std::size_t>(end + 1 - text.data());
    if (pwrite(file_.get(), text.data(), length, 0) == static_cast<ssize_t>(length)) {
        ignore_result(ftruncate(file_.get(), static_cast<off_t>(length)));
    }
    since_ms_ = now_ms();
}

void answer_record::settle() noexcept
{
    if (file_.valid() && unlink(path_.data()) != 0) {
        ignore_result(ftruncate(file_.get(), 0));  // another account's, in a sticky directory
    }
    file_.reset();
    since_ms_ = -1;
}
