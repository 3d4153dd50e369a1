// What the bench reads of a running program's processes, from /proc: which
// processes it is made of, the CPU time they used, their memory and their
// open descriptors. Read from outside, so the programs run unchanged.
//
//   process_tree(root)        the process and all its descendants
//   cpu_seconds(pids)         CPU time the processes used so far, in seconds
//   status_kb(pid, field)     a kB field of /proc/<pid>/status ("VmHWM")
//   open_descriptors(pid)     how many descriptors it holds; -1 if unknown
#pragma once

#include <sys/types.h>
#include <vector>

[[nodiscard]] std::vector<pid_t> process_tree(pid_t root);
[[nodiscard]] double cpu_seconds(const std::vector<pid_t>& pids);
[[nodiscard]] long status_kb(pid_t pid, const char* field);
[[nodiscard]] long open_descriptors(pid_t pid);
