#include "uucp_lock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "directory_entries.h"
#include "unique_fd.h"

namespace {

// In this order; arrays rather than pointers, which would need relocating.
constexpr char lock_directories[2][10] = {"/var/lock", "/run/lock"};
// "/var/lock/LCK.." and the longest file name.
using lock_path = std::array<char, 16 + NAME_MAX + 1>;
// Ours: the process id as ten characters and a line feed.
constexpr int our_text_size = 11;
// An unreadable lock file younger than this may be being written.
constexpr time_t unreadable_holds_s = 60;
constexpr int open_for_reading = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The port's lock files, of the last check: the name as given, and the
// kernel's name where it differs; the first `made` of them are ours, with
// `text` in them. Each path is written before a count counts it: the
// removal may run in a signal handler.
struct port_locks {
    const char* directory = nullptr;  // the one in use, or nullptr: none
    std::array<lock_path, 2> paths{};
    int named = 0;
    volatile sig_atomic_t made = 0;
    std::array<char, our_text_size + 1> text{};
    // What held the port at the last check or making: the live process
    // (-1: a young unreadable file), and its lock file.
    pid_t holder = 0;
    lock_path holding{};
    // A stale one the last making could not replace, or nullptr.
    const char* in_the_way = nullptr;
};

port_locks locks;

// Names the lock file for the base name of `path`, unless it has none, is
// too long, or is named already.
void add_name(const char* directory, const char* path)
{
    const char* base = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/') {
            base = at + 1;
        }
    }
    lock_path& lock = locks.paths[static_cast<std::size_t>(locks.named)];
    const int length = std::snprintf(lock.data(), lock.size(), "%s/LCK..%s", directory, base);
    if (*base == '\0' || length < 0 || static_cast<std::size_t>(length) >= lock.size()) {
        return;
    }
    if (locks.named == 0 || locks.paths[0] != lock) {
        ++locks.named;
    }
}

void name_locks(const char* path)
{
    // Static: a path's room on the stack would want probing (stack clash
    // protection), and this is no signal handler's.
    static std::array<char, PATH_MAX> target;
    locks.named = 0;
    locks.directory = nullptr;
    for (const char* directory : lock_directories) {
        struct stat info;
        if (fstatat(AT_FDCWD, directory, &info, 0) == 0 && S_ISDIR(info.st_mode)) {
            locks.directory = directory;
            add_name(directory, path);
            if (realpath(path, target.data()) != nullptr) {
                add_name(directory, target.data());
            }
            return;
        }
    }
}

// Reads the start of the file `path` (a lock file, a process's state; never
// through a link, never waiting on a pipe) into `bytes`, leaving the last
// byte as it is (a NUL); the count, or -1. Out of line: one copy.
[[gnu::noinline]] ssize_t read_start(const char* path, std::span<char> bytes)
{
    const int file = open(path, open_for_reading);
    if (file < 0) {
        return -1;
    }
    const ssize_t got = read(file, bytes.data(), bytes.size() - 1);
    close(file);
    return got;
}

// The process id in the `got` bytes read of a lock file (NUL after them):
// decimal digits, blanks before them, and a blank, a line end or nothing
// after them; else a 4-byte binary int. 0 when there is none.
pid_t pid_in(const std::array<char, 16>& bytes, ssize_t got)
{
    char* end = nullptr;
    const long value = std::strtol(bytes.data(), &end, 10);
    if (end != bytes.data() && (end == bytes.data() + got || *end == ' ' || *end == '\n')) {
        return value > 0 && value <= INT_MAX ? static_cast<pid_t>(value) : 0;
    }
    int binary = 0;
    if (got == sizeof binary) {
        __builtin_memcpy(&binary, bytes.data(), sizeof binary);
    }
    return binary > 0 ? binary : 0;
}

// Whether process `pid` may still hold a port. kill() counts a process
// that has ended but is not yet reaped by its parent (a zombie, whose files
// and flocks are already let go) as alive: /proc tells it apart, by the
// state after the command's closing parenthesis in /proc/PID/stat ('Z', or
// 'X' while it is being reaped). Without /proc, kill's word stands.
bool is_alive(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    std::array<char, 24> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    // "PID (COMMAND) S ...": the command has at most 15 characters, and no
    // field after it holds a parenthesis.
    std::array<char, 64> stat{};
    const ssize_t got = read_start(path.data(), stat);
    const char* state = nullptr;
    for (ssize_t i = 0; i + 2 < got; ++i) {
        if (stat[static_cast<std::size_t>(i)] == ')') {
            state = &stat[static_cast<std::size_t>(i + 2)];
        }
    }
    return state == nullptr || (*state != 'Z' && *state != 'X');
}

// What the lock file `lock` says: the live process holding the port, -1 for
// a young unreadable one, which holds too, or 0: none there, or stale.
pid_t holder_named_by(const char* lock)
{
    struct stat info;
    if (fstatat(AT_FDCWD, lock, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    std::array<char, 16> bytes{};
    if (const pid_t pid = pid_in(bytes, read_start(lock, bytes)); pid > 0) {
        // One naming this very process is left from before, its process id
        // used again since.
        return pid != getpid() && is_alive(pid) ? pid : 0;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - info.st_mtime <= unreadable_holds_s ? -1 : 0;
}

// Whether the lock file `lock` holds the port; the holder and the file
// kept for uucp_lock_holder and uucp_lock_holding_file where it does.
bool holds(const char* lock)
{
    const pid_t holder = holder_named_by(lock);
    if (holder != 0) {
        locks.holder = holder;
        std::snprintf(locks.holding.data(), locks.holding.size(), "%s", lock);
    }
    return holder != 0;
}

// Whether a lock file for another name of the character device `device`
// holds the port: LCK..NAME where /dev/NAME is that device (a link such as
// /dev/modem, another node). A lock file names a device by a base name
// alone, so /dev is the one place where the name is sound to look up.
bool other_name_holds(dev_t device)
{
    directory_entries entries(locks.directory);
    while (const char* const name = entries.next()) {
        constexpr std::string_view prefix = "LCK..";
        if (std::string_view(name).substr(0, prefix.size()) != prefix) {
            continue;
        }
        lock_path path{};
        std::snprintf(path.data(), path.size(), "/dev/%s", name + prefix.size());
        struct stat info;
        if (fstatat(AT_FDCWD, path.data(), &info, 0) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != device) {
            continue;
        }
        std::snprintf(path.data(), path.size(), "%s/%s", locks.directory, name);
        if (holds(path.data())) {
            return true;
        }
    }
    return false;
}

// Makes our lock file at `lock`, over a stale one. False when another
// program's holds the port after all; true when ours is made, or none can
// be (the directory cannot be written, or is full).
bool make(const char* lock)
{
    constexpr int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    unique_fd file(open(lock, create, 0644));
    if (!file.valid() && errno == EEXIST) {
        if (holds(lock)) {
            return false;
        }
        unlink(lock);
        file.reset(open(lock, create, 0644));
        // Still there: another program's, made since, or a stale one this
        // process may not remove (a directory, which may hold files, or
        // another user's file in a sticky directory).
        if (!file.valid() && errno == EEXIST) {
            if (holds(lock)) {
                return false;
            }
            locks.in_the_way = lock;
            return true;
        }
    }
    if (!file.valid()) {
        return true;
    }
    if (write(file.get(), locks.text.data(), our_text_size) != our_text_size) {
        unlink(lock);
        return true;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    locks.made = locks.made + 1;
    return true;
}

void remove_if_ours(const char* lock)
{
    // One byte more than ours: a longer text is not ours.
    std::array<char, our_text_size + 2> found{};
    if (read_start(lock, found) == our_text_size && std::equal(locks.text.begin(), locks.text.end(), found.begin())) {
        unlink(lock);
    }
}

}  // namespace

int uucp_lock_check(const char* path, dev_t device)
{
    uucp_lock_remove();
    name_locks(path);
    locks.holder = 0;
    locks.in_the_way = nullptr;
    for (int i = 0; i < locks.named; ++i) {
        if (holds(locks.paths[static_cast<std::size_t>(i)].data())) {
            return EWOULDBLOCK;
        }
    }
    return device != 0 && locks.directory != nullptr && other_name_holds(device) ? EWOULDBLOCK : 0;
}

int uucp_lock_make()
{
    std::snprintf(locks.text.data(), locks.text.size(), "%10d\n", static_cast<int>(getpid()));
    // In order, while each is made: where one cannot be, the next is not
    // made either, so that the ones made are always the first.
    for (int i = 0; i < locks.named && locks.made == i; ++i) {
        if (!make(locks.paths[static_cast<std::size_t>(i)].data())) {
            uucp_lock_remove();
            return EWOULDBLOCK;
        }
    }
    return 0;
}

pid_t uucp_lock_holder()
{
    return locks.holder > 0 ? locks.holder : 0;
}

const char* uucp_lock_holding_file()
{
    return locks.holder != 0 ? locks.holding.data() : nullptr;
}

const char* uucp_lock_in_the_way()
{
    return locks.in_the_way;
}

void uucp_lock_remove()
{
    const int saved_errno = errno;
    // Counted down after each file: a signal's removal in between does the
    // same file again, which finds it gone.
    while (locks.made > 0) {
        remove_if_ours(locks.paths[static_cast<std::size_t>(locks.made - 1)].data());
        locks.made = locks.made - 1;
    }
    errno = saved_errno;
}
