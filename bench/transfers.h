// Bytes through a running terminal, one way at a time, checked on arrival.
// The bytes are lines of 63 printable characters and a line feed, without
// '%' (the terminal's escape) or any control character a line discipline
// or a peer would act on; carriage returns on arrival (a terminal's CR LF)
// are not payload. A paced transfer offers its bytes in 1 ms ticks, as a
// USB serial adapter hands them over in its 1 ms frames.
//
//   relay(run, device, way, total, rate)       one transfer; rate in bytes/s,
//                                              0 for as fast as taken
//   syscalls_per_byte(run, device, way, total) system calls per relayed
//                                              byte (strace -c), -1 if unknown
#pragma once

#include <cstddef>

#include "terminals.h"

struct transfer {
    std::size_t sent = 0;
    std::size_t intact = 0;    // bytes received in order and unchanged
    std::size_t returned = 0;  // bytes that came back on the sending side
    double seconds = 0;        // from the first byte sent to the last received
    double cpu = 0;            // CPU seconds of the program's processes
    [[nodiscard]] double rate() const { return seconds > 0 ? static_cast<double>(intact) / seconds : 0; }
};

enum class direction { to_screen, to_device };

[[nodiscard]] transfer relay(const running& run, const device_pty& device, direction way, std::size_t total,
                             double rate);
[[nodiscard]] double syscalls_per_byte(const running& run, const device_pty& device, direction way,
                                       std::size_t total);
