// A stand-in for the modem control driver, which cannot exist on this
// machine. The program runs under a seccomp filter that hands each of its
// ioctl calls with request code 1 or 2 to the test (seccomp user
// notification). The test sees the descriptor's file, the request code and
// the argument as a driver would, and answers success or an error code;
// the call never reaches the kernel, whose generic ioctl code would answer
// request 2 itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

struct driver_request {
    std::string device;          // the file the descriptor refers to
    unsigned long code = 0;      // request code as the driver receives it
    unsigned long argument = 0;  // third argument, full width
};

class driver_standin {
public:
    driver_standin();

    // Runs in the child before exec: installs the filter and hands its
    // listener to the test.
    void install() const;

    // Answers requests until the program ends or the timeout passes: with
    // success, or with `error` when it is not 0. Returns what was received.
    std::vector<driver_request> serve(duration timeout = 5s, int error = 0);

private:
    unique_fd test_end_;
    unique_fd child_end_;
};

}  // namespace harness
