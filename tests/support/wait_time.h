// How long a test waits for something. Tests write plain std::chrono
// durations (`5s`, `200ms`); each unit turns one into a deadline on the
// project's one monotonic clock (common/monotonic_clock.h) when it starts
// waiting, so no unit of the harness reads a clock of its own.
#pragma once

#include <chrono>

namespace harness {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

}  // namespace harness
