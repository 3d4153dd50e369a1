// Test harness: the real programs, run as real processes on real ptys.
// The one header tests and benchmarks include; each concern is a unit of
// its own:
//
//   process.h     launch(argv, opts): a program on a fresh pty (its
//                 controlling terminal, playing the user's terminal), on
//                 pipes, or output into a file; killed and reaped at the end
//   pty_io.h      open_serial_pty(), a pty pair playing a serial device;
//                 read_until / drain / pump, which never block for ever
//   proc_scan.h   holders_of(path): processes that hold a file open
//   log_lines.h   lines_match: log lines against patterns, '#' for a line
//                 number
//   files.h       read_file, scratch_dir, hex_dump
#pragma once

#include "files.h"
#include "log_lines.h"
#include "proc_scan.h"
#include "process.h"
#include "pty_io.h"
#include "wait_time.h"

namespace harness {

// True where the suite runs under user-mode emulation (a board's build on a
// PC, through qemu-user). Some platform services do not exist there: tests
// that need them skip with the reason, never silently.
#if defined(VARO_EMULATED) && VARO_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif
// Why: qemu-user knows no seccomp filters (the stand-in driver, a failing
// fork), and does not translate the speed constant B921600 for ARM guests.
constexpr const char* no_seccomp_under_emulation = "user-mode emulation installs no seccomp filters";
constexpr const char* no_subreaper_under_emulation = "user-mode emulation knows no child subreaper (prctl)";
constexpr const char* no_tty_device_number_under_emulation =
    "user-mode emulation does not pass on TIOCGDEV, which tells the terminal behind /dev/tty";
constexpr const char* no_921600_under_emulation =
    "921600 not checked: user-mode emulation reads B921600 back as speed 0 for ARM guests";

}  // namespace harness
