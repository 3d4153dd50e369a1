// Claiming the terminal's port again when a device that went away comes
// back (--reconnect), as at the start (locks, settings, the same speed),
// but waited for: the person at the terminal is waiting for the device.
//
//   reclaim_port(asked, keys) waits for the device's path to come back and
//                             claims it: the port, or -1 once `keys()`
//                             (called whenever keys can be read) says the
//                             escape key or the end of input came. A device
//                             back but held by another program is said
//                             once, and waited for
#pragma once

#include "options.h"

[[nodiscard]] int reclaim_port(const request& asked, bool (*keys)());
