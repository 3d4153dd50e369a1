// The modem tool's exit statuses, one meaning each (cellctl3(1), EXIT
// STATUS, lists them). A failure of the system's is reported with its error
// code, through status_of(), so that a script tells a usage error from a
// refused permission.
#pragma once

#include <cerrno>

constexpr int status_done = 0;
constexpr int status_usage = 1;
// The modem port is held by another program past the reply timeout.
constexpr int status_port_busy = EBUSY;
// The reply file is another account's, in a sticky directory.
constexpr int status_foreign_reply_file = EACCES;
// No room for the reply beside the reply file: nothing was sent.
constexpr int status_no_room = ENOSPC;
// An earlier command's answer, which its exchange did not read, did not
// come within the reply timeout: nothing was sent.
constexpr int status_earlier_answer_pending = EALREADY;
// The command wants a text (the SMS prompt).
constexpr int status_text_wanted = EOPNOTSUPP;

// The exit status for the system error code `error`. EPERM is 1, the usage
// error's status: it reads as EACCES, the permission it is.
[[nodiscard]] constexpr int status_of(int error)
{
    if (error == EPERM) {
        return EACCES;
    }
    return error == EDQUOT ? ENOSPC : error;
}
