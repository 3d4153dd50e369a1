// An earlier command's answer that its exchange did not read.
//
// An exchange that ends without its answer (its timeout, a signal, SIGKILL)
// leaves the modem owing the port that answer: a modem finishes the command
// it is on before it reads the next line, so the answer comes while the
// next exchange listens, and with the modem's echo off nothing in it tells
// it from the next command's own. Each exchange therefore leaves a record
// before it sends (answer_record.h), which goes once its answer is read.
// An exchange that finds the record settles the late answer before it
// sends: it reads and drops what the modem sends up to that answer's end,
// its final result code (OK, ERROR, +CME ERROR: ..., NO CARRIER ...:
// reply_framing.h), or the text prompt, which it cancels with ESC. It
// waits for it until a reply timeout has passed since the record was left.
//
// The modem's text prompt ("> ") is taken out of text entry with ESC,
// which sends nothing (Ctrl-Z would send the message), and the end of the
// answer to ESC (OK) read, for a short while at the most: a modem that
// does not answer ESC is no failure.
//
//   settle_late_answer(port, by)   0 once the late answer has ended;
//                                  ETIMEDOUT when it did not by `by`, or
//                                  the port's error code
//   cancel_text_entry(port, by)    ESC, and the answer to it; 0 or the
//                                  port's error code
#pragma once

#include "monotonic_clock.h"

[[nodiscard]] int settle_late_answer(int port, const deadline& by);
[[nodiscard]] int cancel_text_entry(int port, const deadline& by);
