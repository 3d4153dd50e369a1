// Claiming the terminal's port again when it comes back (port_claim.h).
#include "port_claim.h"

#include <array>
#include <cstdio>
#include <unistd.h>

#include "device_watch.h"
#include "log.h"
#include "session.h"
#include "util.h"

int reclaim_port(const request& asked, bool (*keys)())
{
    const std::array<char, 3> key = key_name(asked.escape_key);
    log_error("Device %s hung up: waiting for it to come back (%s ends the session)", asked.device, key.data());
    // Said now, whatever the screen is (a file or a pipe buffers the log
    // lines): the wait may be long.
    std::fflush(stdout);
    device_watch watch(asked.device);
    bool told_busy = false;
    bool failed = false;
    for (;;) {
        const device_watch::event happened = watch.wait(STDIN_FILENO);
        if (happened == device_watch::event::keys) {
            if (keys()) {
                return -1;
            }
            continue;
        }
        // A port that failed to open is tried again once its node changes.
        if (!watch.path_usable() || (failed && happened == device_watch::event::tick)) {
            continue;
        }
        const int port = open_device(asked.device, asked.speed, {.take = session_take_port});
        if (port >= 0) {
            log_debug("Device %s is back: the session goes on", asked.device);
            return port;
        }
        if (port == device_busy && !told_busy) {
            log_error("Device %s is back, but in use by another program%s: waiting", asked.device,
                      port_holder_text().data());
            std::fflush(stdout);
        }
        told_busy = told_busy || port == device_busy;
        failed = port == -1;
    }
}
