// UUCP lock files: how programs that take no flock (busybox microcom,
// minicom) keep a serial port to themselves. The port opener honours
// theirs and keeps one of its own beside its flock, so that neither kind of
// program opens a port the other has.
//
// A port's lock file is LCK..NAME in the lock directory (/var/lock, or
// /run/lock where there is no /var/lock), NAME being the base name of the
// device's path as given and, where that is a link, of the file it leads to
// (the kernel's name: /dev/serial/by-id/usb-... leads to ttyUSB0); a port
// has both where they differ. (The link's target, not the kernel's device
// list in /sys: the names that differ in practice are links, udev's and
// mdev's; a pty, which the simulator and the tests use, has no entry in
// /sys; and the target costs one C library call.) Another program may have
// taken the port by yet another name: the check also honours a lock file
// LCK..NAME of the directory where /dev/NAME is the same device (a link
// such as /dev/modem). A lock file holds its
// holder's process id: ours as ten characters and a line feed; others' are
// read leniently: decimal text with blanks around it ("%4d\n", "%10d\n",
// minicom's "%10d minicom user\n") or an old program's 4-byte binary int.
//
// A lock file naming a live process holds the port. One naming a process
// that is gone or has died (a zombie its parent has not reaped yet: kill()
// counts it alive, /proc/PID/stat does not), or that cannot be read as a
// process id and is older than a minute, is stale, and is taken over. A younger unreadable one may be
// another program's in the middle of writing it: it holds. Ours is created
// with O_EXCL|O_NOFOLLOW (a link planted at its name is never followed),
// only where the directory exists and can be written: elsewhere the port
// is taken without one, as on a board without a lock directory.
//
//   uucp_lock_check(path, device)  0: no lock file holds the port;
//                            EWOULDBLOCK: a live process's or a young
//                            unreadable one does, for one of its names or
//                            for another name in /dev of the character
//                            device `device` (0: none). Also lets go of the
//                            files of an earlier port: one port at a time.
//   uucp_lock_make()         makes this process's lock files for the port
//                            of the last check, over stale ones: 0 (also
//                            where none can be made), or EWOULDBLOCK when
//                            another program's was made meanwhile
//   uucp_lock_holder()       the live process that held the port at the
//                            last check or making, or 0 (none, or an
//                            unreadable file)
//   uucp_lock_holding_file() the lock file that held it then, or nullptr
//   uucp_lock_in_the_way()   a stale lock file that the last making could
//                            not replace (a directory, another account's
//                            file in a sticky directory): the port is then
//                            the program's without lock files of its own;
//                            nullptr when there is none
//   uucp_lock_remove()       removes the lock files this process made,
//                            each only while it still holds what was
//                            written (not another program's that took over
//                            a stale one); async-signal-safe, idempotent,
//                            and works in a child forked after the making
#pragma once

#include <sys/types.h>

[[nodiscard]] int uucp_lock_check(const char* path, dev_t device);
[[nodiscard]] int uucp_lock_make();
[[nodiscard]] pid_t uucp_lock_holder();
[[nodiscard]] const char* uucp_lock_holding_file();
[[nodiscard]] const char* uucp_lock_in_the_way();
void uucp_lock_remove();
