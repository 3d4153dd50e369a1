// Where the relay bench keeps its files, and how it gives up. The paths are
// set by the build (bench/CMakeLists.txt): the modem port and the reply
// files that the bench's own builds of the modem tool were made for.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline const std::string run_dir = VARO_BENCH_RUN_DIR;
inline const std::string modem_link = VARO_BENCH_MODEM_PORT;
inline const std::string tmpfs_dir = VARO_BENCH_TMPFS_DIR;

// A set-up step that failed leaves nothing worth measuring: say which, with
// the system's reason, and exit with status 2.
[[noreturn]] inline void die(const std::string& what)
{
    std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}
