// Time on the monotonic clock, and deadlines on it: the one clock of the
// programs and of their tests, bench and tools. Wall-clock time would jump
// when the board sets its clock.
//
//   monotonic_ns()           nanoseconds since some fixed point
//   deadline::after_ms(ms)   a point `ms` milliseconds from now
//   deadline::never()        no limit
//   d.ms_left()              whole milliseconds left, rounded up, 0 once
//                            passed, -1 for never: what poll() takes
//   d.passed()
#pragma once

#include <climits>
#include <cstdint>
#include <time.h>

[[nodiscard]] inline std::int64_t monotonic_ns() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class deadline {
public:
    [[nodiscard]] static deadline after_ms(std::int64_t ms) noexcept
    {
        return deadline(monotonic_ns() + ms * 1'000'000);
    }
    [[nodiscard]] static constexpr deadline never() noexcept { return deadline(INT64_MAX); }

    [[nodiscard]] int ms_left() const noexcept
    {
        if (at_ns_ == INT64_MAX) {
            return -1;
        }
        const std::int64_t left_ns = at_ns_ - monotonic_ns();
        if (left_ns <= 0) {
            return 0;
        }
        const std::int64_t left_ms = (left_ns + 999'999) / 1'000'000;
        return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    }
    [[nodiscard]] bool passed() const noexcept { return ms_left() == 0; }

private:
    constexpr explicit deadline(std::int64_t at_ns) noexcept : at_ns_(at_ns) {}
    std::int64_t at_ns_;
};
