/*
 * Changes what the calling process sees and may do, through raw Linux calls: mounts in a mount
 * namespace of its own, and seccomp filters. The mounting helpers pass through own_mount_namespace
 * first, then cover a directory; sources that the cover could hide are opened beforehand and bound
 * through their descriptors. An error ends the process in fail, so callers have no result to
 * check. Mounts and filters outlast exec, so a program started next runs under them.
 */
#include "sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <string>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    // Unlike exit, this skips stdio flushing, which in a forked child would repeat output the
    // parent had buffered.
    _exit(126);
}

#if defined(__x86_64__)
constexpr unsigned int this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned int this_arch = AUDIT_ARCH_ARM;
#else
#error "unknown architecture for the seccomp filter"
#endif

void own_mount_namespace()
{
    // Once per process: a child that inherited the flag needs its own too.
    static pid_t done_for = 0;
    // After a fork the child's copy of done_for still names the parent, so the comparison fails
    // and the child unshares again.
    if (done_for == getpid()) {
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    // The new namespace copies the propagation type of its mounts; where they are shared, later
    // mounts would spread back to the machine. This must follow unshare, so that only the copy
    // changes.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("mount private");
    }
    done_for = getpid();
}

// An O_PATH descriptor of `path`, which stays reachable through it after a
// mount covers the path.
int hold(const std::string& path)
{
    const int held = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (held < 0) {
        fail("open bind source");
    }
    return held;
}

std::string held_path(int held)
{
    // mount follows this link to the held file even when its old path is covered, so the
    // descriptor has to stay open until then.
    return "/proc/self/fd/" + std::to_string(held);
}

void bind(const std::string& source, const std::string& target, bool read_only)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("bind directory");
    }
    // A bind mount ignores MS_RDONLY when it is created, so read-only takes this second call.
    // MS_BIND limits it to this mount; the source stays writable.
    if (read_only && mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        fail("remount read-only");
    }
}

}  // namespace

int load_seccomp_filter(std::span<const sock_filter> body, unsigned int flags)
{
    // On a match the jump skips the ALLOW and lands on the first instruction of `body`. The
    // accumulator then still holds the architecture, so `body` must load what it tests.
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    filter.insert(filter.end(), body.begin(), body.end());
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail("no_new_privs");
    }
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (result < 0) {
        fail("seccomp");
    }
    return static_cast<int>(result);
}

void deny_new_processes()
{
    constexpr unsigned int fail_eagain = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
    // Jumps count from the next instruction: clone, at index 1, jumps 4 and lands on 2 + 4 = 6,
    // the EAGAIN return, while an unmatched call falls through to ALLOW at 5. A new row shifts the
    // offsets before it; the repeated clone rows keep them equal in both branches.
    const sock_filter body[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
#if defined(SYS_fork)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, fail_eagain),
    };
    load_seccomp_filter(body);
}

void private_directory(const std::string& directory, const std::vector<file_binding>& files)
{
    own_mount_namespace();
    // The sources may lie below `directory`: hold them before it is covered.
    std::vector<int> sources;
    for (const file_binding& file : files) {
        sources.push_back(hold(file.source));
    }
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        fail("mount tmpfs");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A file can be bound only onto an existing file. O_EXCL makes a target listed twice an
        // error.
        const int created = open(files[i].target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created < 0) {
            fail("create mount point");
        }
        close(created);
        if (mount(held_path(sources[i]).c_str(), files[i].target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("bind file");
        }
        close(sources[i]);
    }
}

void bind_directory(const std::string& source, const std::string& target, bool read_only,
                    const std::vector<directory_binding>& inside)
{
    own_mount_namespace();
    std::vector<int> held;
    for (const directory_binding& directory : inside) {
        held.push_back(hold(directory.source));
        // Made in `source`, since `target` may be read-only once bound; one left by an earlier run
        // will do.
        const std::string point = source + "/" + directory.name;
        if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("make mount point");
        }
    }
    bind(source, target, read_only);
    for (std::size_t i = 0; i < inside.size(); ++i) {
        bind(held_path(held[i]), target + "/" + inside[i].name, true);
        close(held[i]);
    }
}

void small_tmpfs(const std::string& directory, std::size_t bytes, std::size_t inodes)
{
    own_mount_namespace();
    std::string options = "mode=0755,size=" + std::to_string(bytes);
    // Without the option the kernel's default inode limit applies.
    if (inodes != 0) {
        options += ",nr_inodes=" + std::to_string(inodes);
    }
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        fail("mount small tmpfs");
    }
}

const std::string lock_directory = [] {
    struct stat info{};
    return stat("/var/lock", &info) == 0 && S_ISDIR(info.st_mode) ? "/var/lock" : "/run/lock";
}();

// Where `path` leads, or "" where there is nothing.
static std::string resolved(const std::string& path)
{
    char* const found = realpath(path.c_str(), nullptr);
    const std::string result = found != nullptr ? found : "";
    std::free(found);
    return result;
}

void private_lock_directories()
{
    own_mount_namespace();
    // The programs' lock directory gets the tmpfs. The other one, where it
    // is a directory of its own rather than a link to the first (on a
    // board /run/lock may not be there at all), shows the same.
    const std::string first = resolved(lock_directory);
    if (mount("tmpfs", first.c_str(), "tmpfs", 0, "mode=1777") != 0) {
        fail("mount lock directory");
    }
    // Where /var/lock links to /run/lock, both names resolve to /run/lock and the one tmpfs serves
    // both.
    const std::string other = resolved(lock_directory == "/var/lock" ? "/run/lock" : "/var/lock");
    if (!other.empty() && other != first && mount(first.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("bind lock directory");
    }
}

}  // namespace harness
