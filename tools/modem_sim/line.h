// The line the simulated modem answers on: a pty of its own (the default),
// a Unix stream socket it connects to (an emulator's serial adapter), or a
// terminal device (the device side of a USB gadget's serial function).
// On a pty, as on a serial port, the other side comes and goes; the end of
// a socket or a device's hang-up ends the line.
//
//   open_line(options)         the line the options name; on failure one
//                              without a descriptor, after saying why
//   forget_unread_input(port)  drops what a pty's user left unread
#pragma once

#include "options.h"
#include "unique_fd.h"

enum class line_kind { pty, socket, terminal };

struct line {
    line_kind kind = line_kind::pty;
    unique_fd fd;                  // the pty's master side, the socket or the device
    const char* path = nullptr;    // where the modem is found: the pty's slave side, the socket or the device
};

[[nodiscard]] line open_line(const options& knobs);
void forget_unread_input(const line& port);
