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

// In a private mount namespace: `source` appears as the directory `target`,
// read-only if asked.
void bind_directory(const std::string& source, const std::string& target, bool read_only = false);

// In a private mount namespace: `directory` becomes an empty tmpfs that
// holds `bytes` at most, and `inodes` files (its root included) unless 0.
void small_tmpfs(const std::string& directory, std::size_t bytes, std::size_t inodes = 0);

}  // namespace harness
