// Starting the real programs, and ending them. In terminal mode a session
// leader stands between the test and the program, as a login shell does:
// the program runs as a foreground job of its own, so that what it does to
// the terminal's process groups and settings is what it would do for a
// user. In the other modes the program is the test's direct child. Either
// way the child holds none of the test's descriptors, and the process
// object kills and reaps it when it goes.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "kept_fd.h"
#include "monotonic_clock.h"

extern char** environ;

namespace harness {

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const launch_options& options)
{
    for (const std::string& entry : options.environment) {
        putenv(const_cast<char*>(entry.c_str()));
    }
    // Held before the set-up, which may cover the directory of the program.
    const int binary = open(argv[0].c_str(), O_PATH | O_CLOEXEC);
    if (options.before_exec) {
        options.before_exec();
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    syscall(SYS_execveat, binary, "", args.data(), environ, AT_EMPTY_PATH);
    if (errno == ENOSYS || errno == ENOENT) {
        // User-mode emulation knows no execveat, and some kernels (Debian's
        // 5.10) fail it with ENOENT for a descriptor of any program. The
        // descriptor's own path reaches the program even where the set-up
        // covered its directory; the descriptor stays open across the exec,
        // for the emulator the kernel hands the program to.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(dup(binary));
        execve(by_descriptor.c_str(), args.data(), environ);
    }
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// The session leader on the user's terminal, as a login shell is: starts
// the program as a job of its own in the foreground, takes the terminal
// back when the job has ended, and ends the way the job ended. Processes
// the job leaves behind stay alive, as they would under a real shell.
[[noreturn]] void run_as_job(const std::vector<std::string>& argv, const launch_options& options, int report)
{
    // Hold nothing of the test's: a device master left open here would keep
    // the device from hanging up.
    dup2(report, 3);
    report = 3;
    fcntl(report, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        exec_child(argv, options);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    if (write(report, &job, sizeof job) != static_cast<ssize_t>(sizeof job)) {
        _exit(125);
    }
    close(report);
    int status = 0;
    waitpid(job, &status, 0);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    if (options.after_job) {
        options.after_job();
    }
    if (WIFSIGNALED(status)) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(WTERMSIG(status), SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        raise(WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

process launch_as_job(const std::vector<std::string>& argv, const launch_options& options)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::abort();
    }
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        run_as_job(argv, options, report[1]);
    }
    close(report[1]);
    pid_t job = -1;
    if (read(report[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) {
        job = -1;
    }
    close(report[0]);
    process child;
    child.pid = pid;
    child.job = job;
    child.terminal.reset(master);
    set_nonblocking(master);
    return child;
}

process launch_on_pipes(const std::vector<std::string>& argv, const launch_options& options)
{
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::abort();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        if (options.mode == stdio_mode::output_file) {
            const int file = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, STDOUT_FILENO);
            dup2(file, STDERR_FILENO);
        } else {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        exec_child(argv, options);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    process child;
    child.pid = pid;
    child.job = pid;
    child.input.reset(in[1]);
    child.output.reset(out[0]);
    child.errors.reset(err[0]);
    set_nonblocking(out[0]);
    set_nonblocking(err[0]);
    return child;
}

}  // namespace

process::process(process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      job(std::exchange(other.job, -1)),
      terminal(std::move(other.terminal)),
      input(std::move(other.input)),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      reaped_(std::exchange(other.reaped_, false))
{
}

process& process::operator=(process&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        pid = std::exchange(other.pid, -1);
        job = std::exchange(other.job, -1);
        terminal = std::move(other.terminal);
        input = std::move(other.input);
        output = std::move(other.output);
        errors = std::move(other.errors);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

// Teardown kills and reaps the program even when an assertion failed.
process::~process()
{
    kill_and_reap();
}

void process::kill_and_reap() noexcept
{
    if (pid > 0 && !reaped_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::optional<int> process::wait(duration timeout)
{
    const deadline by = deadline::after_ms(timeout.count());
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped_ = true;
            return status;
        }
        if (by.passed()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

process launch(const std::vector<std::string>& argv, launch_options options)
{
    // Output still buffered here would come out a second time in the child.
    std::fflush(nullptr);
    if (options.mode == stdio_mode::terminal) {
        return launch_as_job(argv, options);
    }
    return launch_on_pipes(argv, options);
}

std::string program(std::string_view name)
{
    return std::string(VARO_BIN_DIR) + "/" + std::string(name);
}

std::string exited(int wait_status)
{
    return WIFEXITED(wait_status) ? exit_text(WEXITSTATUS(wait_status)) : signal_text(WTERMSIG(wait_status));
}

std::string exit_text(int code)
{
    return "exit " + std::to_string(code);
}

std::string signal_text(int number)
{
    return "signal " + std::to_string(number);
}

}  // namespace harness
