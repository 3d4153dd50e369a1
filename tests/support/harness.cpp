/*
 * Starts programs on a pty or on pipes, exchanges bytes with them under deadlines, and turns their
 * end into text a test can compare. launch forks; the child reaches exec_child directly, or in
 * terminal mode through run_as_job, which stays as session leader and reports the job's pid over a
 * pipe. The returned process object owns the child and the test's descriptors until it is
 * destroyed. read_until, drain and pump share read_some, which does one poll and one read, and
 * wait yields the status that exited formats. Scratch files, a /proc scan and log line matching
 * complete the set.
 */
#include "harness.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit"; after the deadline,
// poll only checks once.
int remaining_ms(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A descriptor the test keeps: non-blocking, and not inherited by the
// programs it starts (an inherited device master would keep the device from
// ever hanging up).
void set_nonblocking(int fd)
{
    // The current flags are read first so that O_NONBLOCK is added without clearing the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in a forked child and does not return: either the program replaces it, or it exits with
// 127, as a shell does for a command it cannot run.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const launch_options& options)
{
    for (const std::string& entry : options.environment) {
        // putenv stores this pointer, not a copy, so the string must live until the exec; options
        // does, as it belongs to the launch call this child was forked in.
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
    // The empty path with AT_EMPTY_PATH runs the file behind the descriptor, so no directory is
    // looked up after the set-up. The call returns only on failure.
    syscall(SYS_execveat, binary, "", args.data(), environ, AT_EMPTY_PATH);
    if (errno == ENOSYS) {
        // User-mode emulation knows no execveat. The descriptor's own path
        // reaches the program even where the set-up covered its directory;
        // the descriptor stays open across the exec, for the emulator the
        // kernel hands the program to.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(dup(binary));
        // binary itself is close-on-exec; its duplicate starts without that flag, which is what
        // keeps it open here.
        execve(by_descriptor.c_str(), args.data(), environ);
    }
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the test process.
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
    // With the pipe moved to 3, the close_range below can drop everything from 4 up, leaving the
    // terminal on 0 to 2 and the pipe.
    report = 3;
    // dup2 does not carry over close-on-exec; without it the program would inherit the pipe.
    fcntl(report, F_SETFD, FD_CLOEXEC);
    close_range(4, ~0U, 0);
    // Once the job is in the foreground, this process is in a background group, where tcsetpgrp
    // raises SIGTTOU and would stop it.
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) {
        // Parent and child both set the group and the foreground, since either may run first: the
        // program must not start, nor its pid be reported, before it is the foreground job.
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        // An ignored signal stays ignored across exec, so the default has to be restored for the
        // program.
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
    // Without WUNTRACED, a job that is merely stopped does not end this wait.
    waitpid(job, &status, 0);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    if (options.after_job) {
        options.after_job();
    }
    // Dies of the job's own signal, so that the test's wait status shows it: a job ended by signal
    // 15 gives "signal 15", not an exit code.
    if (WIFSIGNALED(status)) {
        // Keeps the repeated signal from dumping a core of this process as well.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(WTERMSIG(status), SIG_DFL);
        sigset_t all;
        // A blocked signal would only stay pending after raise, so the mask is emptied first.
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        raise(WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

}  // namespace

serial_pty open_serial_pty()
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::abort();
    }
    // ttyname needs the slave open, so the path is taken before the close. From then on the master
    // reports a hang-up until a program opens that path.
    serial_pty pty{unique_fd(master), ttyname(slave)};
    close(slave);
    set_nonblocking(master);
    return pty;
}

// On Linux a tcgetattr on the master reads the slave side's settings, so this shows what a program
// set on its device. If the call fails, the zeroed struct is returned.
termios settings_of(int master)
{
    termios settings{};
    tcgetattr(master, &settings);
    return settings;
}

// The source's pid becomes -1 so that its destructor does not kill the program that now belongs to
// the new object.
process::process(process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      job(other.job),
      terminal(std::move(other.terminal)),
      input(std::move(other.input)),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      reaped_(other.reaped_)
{
}

// Destroying the object first ends a program it still owns; the move constructor then rebuilds it
// in the same storage. The self-check keeps an object from killing its own program.
process& process::operator=(process&& other) noexcept
{
    if (this != &other) {
        this->~process();
        new (this) process(std::move(other));
    }
    return *this;
}

// Teardown kills and reaps the program even when an assertion failed.
process::~process()
{
    // A reaped pid may already belong to another process, and kill with -1 would signal every
    // process it may reach, so both cases are excluded.
    if (pid > 0 && !reaped_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// waitpid takes no timeout, so this polls every 2 ms. The child is checked before the clock, so
// even a zero timeout looks once. The result is the raw wait status.
std::optional<int> process::wait(duration timeout)
{
    const auto deadline = clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped_ = true;
            return status;
        }
        if (clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

process launch(const std::vector<std::string>& argv, launch_options options)
{
    process child;
    // A fork copies unwritten stdio buffers, so text pending here could come out twice.
    std::fflush(nullptr);
    if (options.mode == stdio_mode::terminal) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            std::abort();
        }
        int master = -1;
        // forkpty makes the child a session leader with the pty as its controlling terminal and
        // its descriptors 0 to 2, which run_as_job relies on.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            run_as_job(argv, options, report[1]);
        }
        // While this copy of the write end is open, the read below would not see end of file if
        // the session leader died before reporting.
        close(report[1]);
        pid_t job = -1;
        // Blocks until the pid arrives, by which time the job is in the foreground. A short read
        // leaves job at -1.
        if (read(report[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) {
            job = -1;
        }
        close(report[0]);
        child.pid = pid;
        child.job = job;
        child.terminal.reset(master);
        set_nonblocking(master);
        return child;
    }

    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the program from inheriting the raw pipe ends; the dup2 copies on its
    // standard descriptors do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::abort();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        if (options.mode == stdio_mode::output_file) {
            // Both streams share one open file and so one offset, which keeps output and errors
            // from overwriting each other.
            const int file = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, STDOUT_FILENO);
            dup2(file, STDERR_FILENO);
        } else {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        exec_child(argv, options);
    }
    // The child's ends must be closed here: an open write end in the test would keep end of input
    // from ever arriving on output or errors.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    child.pid = pid;
    child.job = pid;
    child.input.reset(in[1]);
    child.output.reset(out[0]);
    child.errors.reset(err[0]);
    set_nonblocking(out[0]);
    set_nonblocking(err[0]);
    return child;
}

std::string program(std::string_view name)
{
    return std::string(VARO_BIN_DIR) + "/" + std::string(name);
}

namespace {

// `data` also covers a wake-up that brought nothing (EAGAIN), so callers just try again; `timeout`
// also covers a failed poll.
enum class read_result { data, timeout, ended };

// One wait and one read: appends what came to `seen`. `ended`: end of
// input, or a pty whose other side is closed (EIO).
read_result read_some(int fd, std::string& seen, clock::time_point deadline)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, remaining_ms(deadline)) <= 0) {
        return read_result::timeout;
    }
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        seen.append(chunk, static_cast<std::size_t>(got));
        return read_result::data;
    }
    return got == 0 || errno != EAGAIN ? read_result::ended : read_result::data;
}

}  // namespace

// Searches the whole of `seen`, including what the caller passed in, so text received earlier can
// satisfy the call without a read. On false, `seen` still holds what arrived.
bool read_until(int fd, std::string_view wanted, std::string& seen, duration timeout)
{
    const auto deadline = clock::now() + timeout;
    while (seen.find(wanted) == std::string::npos) {
        switch (read_some(fd, seen, deadline)) {
        case read_result::data: break;
        case read_result::timeout: return false;
        case read_result::ended:
            // A pty master reports a hang-up until somebody opens the slave
            // side: the program may be about to.
            if (clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
            break;
        }
    }
    return true;
}

// Reads until the input ends or the deadline passes, so a peer that stays open and quiet costs the
// full timeout.
std::string drain(int fd, duration timeout)
{
    const auto deadline = clock::now() + timeout;
    std::string seen;
    while (read_some(fd, seen, deadline) == read_result::data) {
    }
    return seen;
}

// Sends and receives in one loop, because a peer that echoes may stop reading once its own output
// is full. The result can exceed `wanted`: with 9 of 10 bytes seen, the next read may add up to
// 4096.
std::string pump(int to, std::string_view bytes, int from, std::size_t wanted, duration timeout)
{
    const auto deadline = clock::now() + timeout;
    std::string seen;
    while (seen.size() < wanted && clock::now() < deadline) {
        // With nothing left to send, POLLOUT is not requested; a writable descriptor would
        // otherwise make poll return at once each time.
        std::array<pollfd, 2> ready{{{from, POLLIN, 0}, {to, static_cast<short>(bytes.empty() ? 0 : POLLOUT), 0}}};
        if (poll(ready.data(), ready.size(), remaining_ms(deadline)) <= 0) {
            break;
        }
        if ((ready[1].revents & POLLOUT) != 0) {
            const ssize_t done = write(to, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
            if (done > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(done));
            }
        }
        // A hang-up also leads to a read, since bytes may still be buffered; the read decides
        // whether the input has ended.
        if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            read_some(from, seen, deadline) == read_result::ended) {
            break;
        }
    }
    return seen;
}

// A partial write moves the view forward; EAGAIN waits up to 100 ms for room and tries again. Any
// other failure returns with the rest unsent and is not reported.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t done = write(fd, bytes.data(), bytes.size());
        if (done > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(done));
        } else if (done < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, 100);
        } else {
            return;
        }
    }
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

// Tests the condition before the clock, so it runs at least once, even with a zero timeout.
bool eventually(const std::function<bool()>& condition, duration timeout)
{
    const auto deadline = clock::now() + timeout;
    while (!condition()) {
        if (clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<pid_t> holders_of(const std::string& path)
{
    std::vector<pid_t> holders;
    std::error_code error;
    const auto target = std::filesystem::canonical(path, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Process directories in /proc have purely numeric names; this check also guarantees
        // digits for the stoi below.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ignored)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(fd.path(), unreadable) == target) {
                holders.push_back(std::stoi(name));
                // One match is enough, so a process with several descriptors on the file is listed
                // once.
                break;
            }
        }
    }
    return holders;
}

std::string hex_dump(std::string_view bytes)
{
    std::string text;
    char cell[4];
    for (const unsigned char byte : bytes) {
        std::snprintf(cell, sizeof cell, "%02x ", byte);
        text += cell;
    }
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

scratch_dir::scratch_dir()
{
    std::string pattern = std::string(VARO_SCRATCH_DIR) + "/run.XXXXXX";
    std::filesystem::create_directories(VARO_SCRATCH_DIR);
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// '#' in the pattern matches one or more digits (a line number).
bool line_matches(std::string_view line, std::string_view pattern)
{
    std::size_t at = 0;
    for (const char wanted : pattern) {
        if (wanted != '#') {
            if (at >= line.size() || line[at] != wanted) {
                return false;
            }
            ++at;
            continue;
        }
        // Takes the whole run of digits: "a:#:" matches "a:42:" but not "a::". A digit right after
        // '#' in a pattern can never match, as the run has consumed it.
        const std::size_t digits_start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digits_start) {
            return false;
        }
    }
    return at == line.size();
}

}  // namespace

// Empty lines are kept, and a last line without a newline counts: "a\r\n\nb" gives "a", "" and
// "b".
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string lines_match(std::string_view text, const std::vector<std::string>& patterns)
{
    const std::vector<std::string> lines = lines_of(text);
    std::ostringstream report;
    // Runs to the longer list, so both missing and surplus lines are reported. Pairing is by index
    // from 0, so one extra line early on shifts every later pair.
    for (std::size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
        if (i >= lines.size()) {
            report << "missing line " << i << ": " << patterns[i] << "\n";
            continue;
        }
        if (i >= patterns.size()) {
            report << "unexpected line " << i << ": " << lines[i] << "\n";
            continue;
        }
        if (!line_matches(lines[i], patterns[i])) {
            report << "line " << i << ": \"" << lines[i] << "\" is not \"" << patterns[i] << "\"\n";
        }
    }
    return report.str();
}

}  // namespace harness
