// Which processes hold a file open, read from /proc as lsof would. Tests
// use it to see that a program let go of a device, or that nothing it
// left behind still holds one.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// Processes with a descriptor on `path` (symbolic links resolved), as far
// as this process may read their descriptor tables.
std::vector<pid_t> holders_of(const std::string& path);

}  // namespace harness
