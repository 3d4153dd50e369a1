// The terminal as another build has it (the build before a change),
// measured beside this one in the same run: VARO_BENCH_LINKTERM_BEFORE
// names its binary. Ratios from one run share the machine's noise; figures
// from two runs do not.
#pragma once

#include <cstdlib>

inline constexpr const char* linkterm_before_name = "varo_linkterm (before)";

// The other build's path, or null where none is named.
[[nodiscard]] inline const char* linkterm_before()
{
    return std::getenv("VARO_BENCH_LINKTERM_BEFORE");
}
