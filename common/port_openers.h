// The processes that have a port open, whatever name they opened it by and
// whether or not they lock it: a program that takes no lock (cat, a
// program of another account's) or locks another name of the port (busybox
// microcom through a link of its own) is still on the port. /proc lists
// every process's descriptors; a port is known by its device number, which
// every name and node of it shares.
//
//   char_device_at(path)   the device number of the character device at
//                          `path` (links followed), or 0 for anything else
//   other_opener(device)   a process other than this one that has the
//                          character device `device` open, or 0
#pragma once

#include <sys/types.h>

[[nodiscard]] dev_t char_device_at(const char* path);

// Only the processes whose descriptors this one may read are seen: every
// one as root. 0 also for the user's own terminal (on standard input,
// output or error), which the shell has open too, and for /dev/tty and
// /dev/console, which stand for another terminal (the caller's own, the
// console) whoever opens them: whether those may be taken is the caller's
// to judge.
[[nodiscard]] pid_t other_opener(dev_t device);
