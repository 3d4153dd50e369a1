// The real programs as real processes. A test starts a program with its
// standard input and output where the test can see them: on a fresh pty
// that is its controlling terminal (the user's terminal, with a shell-like
// session leader above it), on pipes, or output into a file. The process
// object owns the child and the test's ends of its input and output; when
// it goes, the child is killed and reaped, even after a failed assertion.
//
//   launch(argv, opts)    starts a program, returns its process
//   process::wait(t)      its wait status, or nullopt once `t` has passed
//   program(name)         path of a program built by the project
//   exited(status)        how a process ended, readable: "exit 0", "signal 9"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "unique_fd.h"
#include "wait_time.h"

namespace harness {

enum class stdio_mode {
    terminal,     // stdin, stdout and stderr on a new pty, the controlling
                  // terminal; the program runs as a shell's foreground job
    pipes,        // stdin and stdout on pipes, stderr on a pipe of its own
    output_file,  // stdin on a pipe, stdout and stderr into `output_file`
};

struct launch_options {
    stdio_mode mode = stdio_mode::pipes;
    std::string output_file;
    std::vector<std::string> environment;    // extra NAME=value entries
    std::function<void()> before_exec;       // runs in the child, before exec
    std::function<void()> after_job;         // terminal: runs in the session
                                             // leader once the program has
                                             // ended, as a shell's next read
};

class process {
public:
    process() = default;
    // Moves take over the child and the descriptors; the source is left
    // empty. Assigning first kills and reaps the child this one had.
    process(process&& other) noexcept;
    process& operator=(process&& other) noexcept;
    ~process();

    pid_t pid = -1;      // the process to wait for (the shell in terminal mode)
    pid_t job = -1;      // the program itself
    unique_fd terminal;  // master of the user's terminal (stdio_mode::terminal)
    unique_fd input;     // write end of standard input (pipes, output_file)
    unique_fd output;    // read end of standard output (pipes)
    unique_fd errors;    // read end of standard error (pipes)

    // Waits for the program to end; its wait status, or nullopt on timeout.
    std::optional<int> wait(duration timeout);
    void close_input() { input.reset(); }

private:
    void kill_and_reap() noexcept;

    bool reaped_ = false;
};

process launch(const std::vector<std::string>& argv, launch_options options = {});

// Path of a program built by the project.
std::string program(std::string_view name);

// How a process ended, readable in a failure: "exit 0", "signal 9".
std::string exited(int wait_status);
std::string exit_text(int code);
std::string signal_text(int number);

}  // namespace harness
