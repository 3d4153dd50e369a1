// Processes as /proc shows them. Tests use it to see that a program let
// go of a device, or that nothing it left behind still holds one, and to
// wait for a process to be stopped, or to be ready for a signal.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// Processes with a descriptor on `path` (symbolic links resolved), as far
// as this process may read their descriptor tables.
std::vector<pid_t> holders_of(const std::string& path);

// The state of process `pid` as ps shows it ('R', 'S', 'T' for stopped,
// 'Z' ...), or 0 when there is no such process.
char state_of(pid_t pid);

// Process `pid` has a handler of its own for `signal_number` (SigCgt in
// /proc/<pid>/status).
bool catches(pid_t pid, int signal_number);

}  // namespace harness
