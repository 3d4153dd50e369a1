// What a test may do to a program it starts, in the child before exec.
#pragma once

#include <linux/filter.h>
#include <span>
#include <string>
#include <vector>

namespace harness {

// Installs a seccomp filter on this process (architecture checked first:
// calls of another architecture are allowed). Returns the result of the
// seccomp call: a listener descriptor when `flags` asks for one.
int load_seccomp_filter(std::span<const sock_filter> body, unsigned int flags = 0);

// Every way of making a new process (fork, vfork, clone, clone3) fails with
// EAGAIN, as when the system is out of processes.
void deny_new_processes();

struct file_binding {
    std::string source;  // a file of the machine: a pty, a plain file
    std::string target;  // where the program finds it, inside `directory`
};

// A private mount namespace in which `directory` is an empty tmpfs holding
// only the files bound into it: nothing the program opens there is the
// machine's own.
void private_directory(const std::string& directory, const std::vector<file_binding>& files = {});

// The helpers below give the calling process a mount namespace of its own
// first (once per process): the mounts they make go with the process.

struct directory_binding {
    std::string source;  // a directory of the machine: the build's programs
    std::string name;    // where it appears, inside the bound directory
};

// In a private mount namespace: `source` appears as the directory `target`,
// read-only if asked, and each of `inside` appears read-only in it under
// its name (a directory made for it in `source`). Those are held before
// `target` is covered: they may lie below it, as the build tree of a
// checkout under /tmp does when `target` is /tmp.
void bind_directory(const std::string& source, const std::string& target, bool read_only = false,
                    const std::vector<directory_binding>& inside = {});

// In a private mount namespace: `directory` becomes an empty tmpfs that
// holds `bytes` at most, and `inodes` files (its root included) unless 0.
void small_tmpfs(const std::string& directory, std::size_t bytes, std::size_t inodes = 0);

// The directory where the programs keep their lock files, here and in
// every process started from here (the first of /var/lock and /run/lock
// that is a directory).
extern const std::string lock_directory;

// In a private mount namespace: the lock directories are one empty tmpfs
// of this process's (sticky and writable by all, as on a system), so that
// no lock file of the machine's is seen or made.
void private_lock_directories();

}  // namespace harness
