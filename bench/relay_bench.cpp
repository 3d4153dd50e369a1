// relay_bench: what the terminal costs per relayed byte and how quickly the
// modem tool returns, side by side with peers in one run.
//
// Every terminal runs as it would for a person: its standard input and
// output on a pty (the user's terminal), the serial device played by a
// second pty whose master the bench holds. The bench types into the one and
// plays the device on the other, and checks that every byte arrives intact.
//
//   relay_bench [--quick] [--long]
//
//   (default)  throughput and CPU per MiB at full speed, the rate sustained
//              and the share of a core paced at 115200 and 921600 bit/s,
//              system calls per byte (strace -c), peak resident memory of
//              each process, the modem tool's time from the modem's last
//              reply byte to its exit; for varo_linkterm and, where
//              installed, picocom, busybox microcom, socat, and a raw relay
//              with large reads (the limit of the ptys)
//   --quick    smaller transfers and fewer runs, for a smoke test
//   --long     endurance instead: varo_linkterm relays 64 MiB each way
//              (descriptors and resident memory compared at start and end),
//              then 2,000 modem tool exchanges in a row against modem_sim
//
// Machines are shared and noisy: read the ratios, not the absolute times.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

const std::string run_dir = VARO_BENCH_RUN_DIR;
const std::string modem_link = VARO_BENCH_MODEM_PORT;

// The modem tool built for the bench's modem port, once with its reply file
// in the build tree (this machine's disk) and once on a tmpfs, as a board's
// /tmp usually is.
struct modem_tool {
    const char* where;
    std::string binary;
    std::string reply;
};
const modem_tool tool_on_disk{"build tree (disk)", VARO_BENCH_CELLCTL3, VARO_BENCH_REPLY_FILE};
const modem_tool tool_on_tmpfs{"tmpfs", VARO_BENCH_CELLCTL3_TMPFS, VARO_BENCH_TMPFS_REPLY_FILE};
const modem_tool static_tool_on_tmpfs{"tmpfs, static build", VARO_BENCH_CELLCTL3_TMPFS_STATIC,
                                      VARO_BENCH_TMPFS_REPLY_FILE};
const std::string tmpfs_dir = VARO_BENCH_TMPFS_DIR;

constexpr double line_rate_115200 = 11520.0;  // bytes/s, 8N1
constexpr double line_rate_921600 = 92160.0;
constexpr double mib = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void pause_ms(long ms)
{
    const timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

bool executable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---------------------------------------------------------------- processes

// The process and all its descendants, found through /proc.
std::vector<pid_t> process_tree(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return {root};
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string stat = harness::read_file("/proc/" + std::string(entry->d_name) + "/stat");
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) {
            continue;
        }
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && state != 'Z') {
            parent_of.emplace_back(pid, static_cast<pid_t>(ppid));
        }
    }
    closedir(proc);
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parent_of) {
            if (ppid == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// CPU time of the processes so far, in seconds (scheduler statistics, in
// nanoseconds where the kernel keeps them, clock ticks otherwise).
double cpu_seconds(const std::vector<pid_t>& pids)
{
    double total = 0;
    for (const pid_t pid : pids) {
        const std::string sched = harness::read_file("/proc/" + std::to_string(pid) + "/schedstat");
        if (!sched.empty()) {
            total += std::strtod(sched.c_str(), nullptr) / 1e9;
            continue;
        }
        const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close_paren = stat.rfind(')');
        unsigned long user = 0;
        unsigned long system = 0;
        if (close_paren != std::string::npos &&
            std::sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) == 2) {
            total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return total;
}

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long status_kb(pid_t pid, const char* field)
{
    const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

long open_descriptors(pid_t pid)
{
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = readdir(fds)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(fds);
    return count;
}

// ---------------------------------------------------------------- terminals

struct device_pty {
    int master = -1;
    int slave = -1;  // held, so that the device never looks hung up
    std::string path;
};

device_pty open_device_pty()
{
    device_pty device;
    std::array<char, 128> name{};
    if (openpty(&device.master, &device.slave, name.data(), nullptr, nullptr) != 0) {
        die("openpty");
    }
    fcntl(device.master, F_SETFD, FD_CLOEXEC);
    fcntl(device.slave, F_SETFD, FD_CLOEXEC);
    set_nonblocking(device.master);
    device.path = name.data();
    return device;
}

struct terminal_program {
    std::string name;
    std::vector<std::string> argv;  // "{device}" stands for the device path
    std::string quit_keys;          // typed to end it; empty: SIGTERM
    bool built_in_relay = false;    // the bench's own raw relay
    bool same_modes = false;        // raw relay in varo_linkterm's modes
};

struct running {
    pid_t pid = -1;
    int user = -1;  // master of the user's terminal
};

// A relay with large reads and nothing else: what the ptys allow. Both
// ptys raw; or, with `same_modes`, in the modes varo_linkterm puts them in:
// the user's terminal with only canonical input and echo off (its signal
// keys, CR to NL, XON/XOFF and output processing as found: a line feed
// shown as CR LF), the device raw but for its output processing (a line
// feed sent as CR LF).
[[noreturn]] void raw_relay(const std::string& device_path, bool same_modes)
{
    const int device = open(device_path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    for (const int fd : {STDIN_FILENO, device}) {
        tcgetattr(fd, &raw);
        const termios found = raw;
        cfmakeraw(&raw);
        if (same_modes && fd == STDIN_FILENO) {
            raw = found;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
        }
        else if (same_modes) {
            raw.c_oflag = found.c_oflag;
        }
        tcsetattr(fd, TCSANOW, &raw);
    }
    std::array<char, 65536> buffer{};
    std::array<pollfd, 2> ready{{{STDIN_FILENO, POLLIN, 0}, {device, POLLIN, 0}}};
    for (;;) {
        if (poll(ready.data(), ready.size(), -1) < 0) {
            continue;
        }
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = read(ready[i].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                _exit(0);
            }
            const int to = i == 0 ? device : STDOUT_FILENO;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
                if (put <= 0) {
                    _exit(1);
                }
                done += put;
            }
        }
    }
}

running start(const terminal_program& program, const device_pty& device)
{
    running run;
    run.pid = forkpty(&run.user, nullptr, nullptr, nullptr);
    if (run.pid < 0) {
        die("forkpty");
    }
    if (run.pid == 0) {
        if (program.built_in_relay) {
            raw_relay(device.path, program.same_modes);
        }
        std::vector<std::string> words;
        for (const std::string& word : program.argv) {
            const std::size_t at = word.find("{device}");
            words.push_back(at == std::string::npos ? word : word.substr(0, at) + device.path + word.substr(at + 8));
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    fcntl(run.user, F_SETFD, FD_CLOEXEC);
    set_nonblocking(run.user);
    return run;
}

// Reads and forgets what is waiting on `fd` for `ms` milliseconds.
void drain(int fd, long ms)
{
    const std::int64_t deadline = now_ns() + ms * 1000000;
    std::array<char, 65536> buffer{};
    while (now_ns() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0 && read(fd, buffer.data(), buffer.size()) <= 0) {
            pause_ms(10);
        }
    }
}

bool wait_until_ready(const running& run, const device_pty& device)
{
    const std::int64_t deadline = now_ns() + 5000000000;
    while (now_ns() < deadline) {
        const std::vector<pid_t> tree = process_tree(run.pid);
        for (const pid_t holder : harness::holders_of(device.path)) {
            if (std::find(tree.begin(), tree.end(), holder) != tree.end()) {
                drain(run.user, 300);
                drain(device.master, 50);
                return true;
            }
        }
        drain(run.user, 20);
    }
    return false;
}

void stop(const terminal_program& program, const running& run)
{
    if (program.quit_keys.empty()) {
        kill(run.pid, SIGTERM);
    }
    else {
        [[maybe_unused]] const ssize_t typed = write(run.user, program.quit_keys.data(), program.quit_keys.size());
    }
    const std::int64_t deadline = now_ns() + 3000000000;
    int status = 0;
    while (now_ns() < deadline && waitpid(run.pid, &status, WNOHANG) == 0) {
        drain(run.user, 10);
    }
    if (waitpid(run.pid, &status, WNOHANG) == 0) {
        for (const pid_t pid : process_tree(run.pid)) {
            kill(pid, SIGKILL);
        }
        waitpid(run.pid, &status, 0);
    }
    close(run.user);
}

// ---------------------------------------------------------------- transfers

// The bytes typed or sent: lines of 63 printable characters and a line feed,
// without '%' (the terminal's escape) or any control character a line
// discipline or a peer would act on.
char payload_byte(std::size_t i)
{
    if (i % 64 == 63) {
        return '\n';
    }
    return static_cast<char>('0' + (i * 7 + i / 64) % 75);
}

struct transfer {
    std::size_t sent = 0;
    std::size_t intact = 0;  // bytes received in order and unchanged
    std::size_t returned = 0;  // bytes that came back on the sending side
    double seconds = 0;      // from the first byte sent to the last received
    double cpu = 0;          // CPU seconds of the program's processes
    [[nodiscard]] double rate() const { return seconds > 0 ? static_cast<double>(intact) / seconds : 0; }
};

// Sends `total` payload bytes into `from`, at `rate` bytes/s (0: as fast as
// they are taken), and receives them on `to`; what comes back on `other`
// (the sending side: an echo) is counted.
// A paced line offers its bytes in 1 ms ticks, as a USB serial adapter
// hands them over in its 1 ms frames.
// Carriage returns on the way out (a terminal's CR LF) are not payload.
transfer move_bytes(int from, int to, int other, std::size_t total, double rate, const std::vector<pid_t>& pids)
{
    transfer result;
    std::vector<char> chunk(4096);
    std::array<char, 65536> buffer{};
    bool damaged = false;
    const double cpu_before = cpu_seconds(pids);
    const std::int64_t start = now_ns();
    std::int64_t last_progress = start;
    std::int64_t last_received = start;
    while (result.intact < total && !damaged && now_ns() - last_progress < 3000000000) {
        std::size_t allowed = total;
        if (rate > 0) {
            // What the line has carried by the end of this millisecond tick.
            const double ticks = static_cast<double>((now_ns() - start) / 1000000 + 1);
            allowed = std::min(total, static_cast<std::size_t>(rate * ticks / 1000));
        }
        const bool want_out = result.sent < allowed;
        std::array<pollfd, 3> ready{{{to, POLLIN, 0}, {other, POLLIN, 0}, {from, static_cast<short>(want_out ? POLLOUT : 0), 0}}};
        poll(ready.data(), ready.size(), rate > 0 && !want_out ? 1 : 100);
        if (want_out && (ready[2].revents & POLLOUT) != 0) {
            const std::size_t count = std::min(chunk.size(), allowed - result.sent);
            for (std::size_t i = 0; i < count; ++i) {
                chunk[i] = payload_byte(result.sent + i);
            }
            const ssize_t put = write(from, chunk.data(), count);
            if (put > 0) {
                result.sent += static_cast<std::size_t>(put);
                last_progress = now_ns();
            }
        }
        if ((ready[1].revents & POLLIN) != 0) {
            const ssize_t echoed = read(other, buffer.data(), buffer.size());
            result.returned += static_cast<std::size_t>(std::max<ssize_t>(echoed, 0));
        }
        if ((ready[0].revents & POLLIN) != 0) {
            const ssize_t got = read(to, buffer.data(), buffer.size());
            for (ssize_t i = 0; i < got && !damaged; ++i) {
                if (buffer[static_cast<std::size_t>(i)] == '\r') {
                    continue;
                }
                damaged = buffer[static_cast<std::size_t>(i)] != payload_byte(result.intact);
                result.intact += damaged ? 0 : 1;
            }
            if (got > 0) {
                last_progress = last_received = now_ns();
            }
        }
    }
    result.seconds = static_cast<double>(last_received - start) / 1e9;
    result.cpu = cpu_seconds(pids) - cpu_before;
    return result;
}

enum class direction { to_screen, to_device };

transfer relay(const running& run, const device_pty& device, direction way, std::size_t total, double rate)
{
    const std::vector<pid_t> pids = process_tree(run.pid);
    return way == direction::to_screen ? move_bytes(device.master, run.user, device.master, total, rate, pids)
                                       : move_bytes(run.user, device.master, run.user, total, rate, pids);
}

// System calls per relayed byte, counted by strace attached to every
// process of the program while `total` bytes pass.
double syscalls_per_byte(const running& run, const device_pty& device, direction way, std::size_t total)
{
    if (!executable("/usr/bin/strace")) {
        return -1;
    }
    const std::string summary = run_dir + "/strace.txt";
    unlink(summary.c_str());
    const pid_t tracer = fork();
    if (tracer == 0) {
        std::vector<std::string> words{"strace", "-c", "-f", "-o", summary};
        for (const pid_t pid : process_tree(run.pid)) {
            words.push_back("-p");
            words.push_back(std::to_string(pid));
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execv("/usr/bin/strace", argv.data());
        _exit(127);
    }
    pause_ms(500);  // attached
    const transfer moved = relay(run, device, way, total, 0);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
    const std::string text = harness::read_file(summary);
    const std::size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    double seconds = 0;
    double per_call = 0;
    double percent = 0;
    double calls = 0;
    if (line == std::string::npos ||
        std::sscanf(text.c_str() + line + 1, "%lf %lf %lf %lf", &percent, &seconds, &per_call, &calls) != 4 ||
        moved.intact == 0) {
        return -1;
    }
    return calls / static_cast<double>(moved.intact);
}

// ---------------------------------------------------------------- reporting

struct figures {
    std::string name;
    std::array<transfer, 2> full{};         // to screen, to device: the run of median rate
    std::array<std::size_t, 2> full_lost{};      // over all full-speed runs
    std::array<std::size_t, 2> full_returned{};  // over all full-speed runs
    std::array<transfer, 2> paced_low{};    // 115200
    std::array<transfer, 2> paced_high{};   // 921600
    std::array<double, 2> calls{-1, -1};    // per byte
    std::vector<long> peak_kb;              // per process
    bool ran = false;
};

std::string kb_per_s(double bytes_per_s)
{
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", bytes_per_s / 1000);
    return text.data();
}

std::string number(double value, const char* format)
{
    if (value < 0) {
        return "n/a";
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

std::string lost(const transfer& t)
{
    return std::to_string(t.sent - std::min(t.sent, t.intact));
}

// Bytes that came back on the sending side over all transfers one way.
std::size_t returned(const figures& f, std::size_t way)
{
    return f.full_returned[way] + f.paced_low[way].returned + f.paced_high[way].returned;
}

double cpu_per_mib(const transfer& t)
{
    return t.intact > 0 ? t.cpu / (static_cast<double>(t.intact) / mib) : -1;
}

double share(const transfer& t)
{
    return t.seconds > 0 ? 100.0 * t.cpu / t.seconds : -1;
}

figures measure(const terminal_program& program, std::size_t full_bytes, int full_runs, double paced_seconds,
                std::size_t traced_bytes)
{
    figures result;
    result.name = program.name;
    const device_pty device = open_device_pty();
    running run = start(program, device);
    if (!wait_until_ready(run, device)) {
        std::fprintf(stderr, "relay_bench: %s did not open the device\n", program.name.c_str());
        stop(program, run);
        return result;
    }
    result.ran = true;
    for (const direction way : {direction::to_screen, direction::to_device}) {
        const auto i = static_cast<std::size_t>(way);
        // Full speed is over in milliseconds for most: the median of a few
        // runs, so that one scheduling hiccup does not decide a ratio.
        std::vector<transfer> runs;
        for (int n = 0; n < full_runs; ++n) {
            runs.push_back(relay(run, device, way, full_bytes, 0));
            result.full_lost[i] += runs.back().sent - std::min(runs.back().sent, runs.back().intact);
            result.full_returned[i] += runs.back().returned;
            drain(run.user, 100);
            drain(device.master, 100);
        }
        std::sort(runs.begin(), runs.end(), [](const transfer& a, const transfer& b) { return a.rate() < b.rate(); });
        result.full[i] = runs[runs.size() / 2];
        result.paced_low[i] = relay(run, device, way, static_cast<std::size_t>(line_rate_115200 * paced_seconds),
                                    line_rate_115200);
        result.paced_high[i] = relay(run, device, way, static_cast<std::size_t>(line_rate_921600 * paced_seconds),
                                     line_rate_921600);
        drain(run.user, 100);
        drain(device.master, 100);
        result.calls[i] = syscalls_per_byte(run, device, way, traced_bytes);
        drain(run.user, 100);
        drain(device.master, 100);
    }
    for (const pid_t pid : process_tree(run.pid)) {
        result.peak_kb.push_back(status_kb(pid, "VmHWM"));
    }
    stop(program, run);
    close(device.master);
    close(device.slave);
    return result;
}

void print_table(const std::vector<figures>& all)
{
    const figures& ours = all.front();
    const char* ways[] = {"device to screen", "keyboard to device"};
    // What comes back on the sending side: the port's echo to the device,
    // or the user's terminal's echo of the keys.
    const char* back[] = {"back to device", "echoed on screen"};
    for (std::size_t i = 0; i < 2; ++i) {
        std::printf("\n### %s\n\n", ways[i]);
        std::printf("| program | full speed kB/s | CPU s/MiB | lost | %s | at 115200: kB/s, %% core, lost | at 921600: kB/s, "
                    "%% core, lost | syscalls/byte | ours/it: speed | ours/it: CPU per MiB |\n",
                    back[i]);
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (const figures& f : all) {
            if (!f.ran) {
                std::printf("| %s | not run | | | | | | | | |\n", f.name.c_str());
                continue;
            }
            const double speed_ratio = f.full[i].rate() > 0 ? ours.full[i].rate() / f.full[i].rate() : -1;
            const double cpu_ratio = cpu_per_mib(f.full[i]) > 0 ? cpu_per_mib(ours.full[i]) / cpu_per_mib(f.full[i]) : -1;
            std::printf("| %s | %s | %s | %s | %zu | %s, %s, %s | %s, %s, %s | %s | %s | %s |\n", f.name.c_str(),
                        kb_per_s(f.full[i].rate()).c_str(), number(cpu_per_mib(f.full[i]), "%.2f").c_str(),
                        std::to_string(f.full_lost[i]).c_str(), returned(f, i), kb_per_s(f.paced_low[i].rate()).c_str(),
                        number(share(f.paced_low[i]), "%.1f").c_str(), lost(f.paced_low[i]).c_str(),
                        kb_per_s(f.paced_high[i].rate()).c_str(), number(share(f.paced_high[i]), "%.1f").c_str(),
                        lost(f.paced_high[i]).c_str(), number(f.calls[i], "%.2f").c_str(),
                        number(speed_ratio, "%.2f").c_str(), number(cpu_ratio, "%.1f").c_str());
        }
    }
    std::printf("\n### peak resident memory (kB, per process; a dynamically linked program counts the C library's "
                "shared pages too)\n\n| program | processes |\n|---|---|\n");
    for (const figures& f : all) {
        std::string list;
        for (const long kb : f.peak_kb) {
            list += (list.empty() ? "" : ", ") + std::to_string(kb);
        }
        std::printf("| %s | %s |\n", f.name.c_str(), f.ran ? list.c_str() : "not run");
    }
}

// ---------------------------------------------------------------- modem tool

struct tool_run {
    int status = -1;
    long peak_kb = -1;
    std::string reply;
};

pid_t start_tool(const modem_tool& tool, const std::string& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(tool.binary.c_str(), tool.binary.c_str(), "90", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

tool_run finish_tool(const modem_tool& tool, pid_t pid)
{
    tool_run result;
    rusage usage{};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kb = usage.ru_maxrss;
    result.reply = harness::read_file(tool.reply);
    return result;
}

// The bench plays the modem: it waits for the command line, sends the
// simulator's answer in one write, and times from then to the tool's exit.
struct modem_tool_figures {
    double median_ms = -1;  // reply file on tmpfs
    double worst_ms = -1;
    long peak_kb = -1;
};

// The figures of the dynamically and the statically linked tool.
std::pair<modem_tool_figures, modem_tool_figures> measure_modem_tool(int runs)
{
    std::pair<modem_tool_figures, modem_tool_figures> figures;
    std::printf("\n### cellctl3 90: modem's last reply byte to the tool's exit, reply file in place\n\n");
    std::printf("| reply file on | runs | median ms | 90th percentile ms | worst ms | wrong replies | peak resident kB "
                "|\n|---|---|---|---|---|---|---|\n");
    const std::string plain_answer = "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    // A modem that also speaks unprompted: lines the tool reads past.
    const std::string answer_among_reports =
        "AT+CSQ\r\r\n^RSSI:15\r\n\r\n+CREG: 1\r\n\r\n^MODE:5,4\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    struct variant {
        const modem_tool* tool;
        const std::string* answer;
        const char* label;
    };
    for (const auto& [tool, answer, label] :
         {variant{&tool_on_tmpfs, &plain_answer, ""}, variant{&tool_on_tmpfs, &answer_among_reports, ", reports before the reply"},
          variant{&static_tool_on_tmpfs, &plain_answer, ""}, variant{&tool_on_disk, &plain_answer, ""}}) {
        std::vector<double> ms;
        long peak_kb = 0;
        int wrong = 0;
        for (int i = 0; i < runs; ++i) {
            const device_pty modem = open_device_pty();
            unlink(modem_link.c_str());
            if (symlink(modem.path.c_str(), modem_link.c_str()) != 0) {
                die("symlink " + modem_link);
            }
            const pid_t pid = start_tool(*tool, "AT+CSQ");
            std::string line;
            std::array<char, 256> buffer{};
            const std::int64_t deadline = now_ns() + 5000000000;
            while (line.find('\r') == std::string::npos && now_ns() < deadline) {
                pollfd ready{modem.master, POLLIN, 0};
                if (poll(&ready, 1, 100) > 0) {
                    const ssize_t got = read(modem.master, buffer.data(), buffer.size());
                    line.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
                }
            }
            [[maybe_unused]] const ssize_t put = write(modem.master, answer->data(), answer->size());
            const std::int64_t replied = now_ns();
            const tool_run result = finish_tool(*tool, pid);
            ms.push_back(static_cast<double>(now_ns() - replied) / 1e6);
            peak_kb = std::max(peak_kb, result.peak_kb);
            wrong += result.status == 0 && result.reply == "+CSQ: 20,99\n" ? 0 : 1;
            close(modem.master);
            close(modem.slave);
        }
        unlink(modem_link.c_str());
        std::sort(ms.begin(), ms.end());
        std::printf("| %s%s | %d | %.3f | %.3f | %.3f | %d | %ld |\n", tool->where, label, runs, ms[ms.size() / 2],
                    ms[ms.size() * 9 / 10], ms.back(), wrong, peak_kb);
        if (tool == &tool_on_tmpfs && answer == &plain_answer) {
            figures.first = {ms[ms.size() / 2], ms.back(), peak_kb};
        }
        if (tool == &static_tool_on_tmpfs) {
            figures.second = {ms[ms.size() / 2], ms.back(), peak_kb};
        }
    }
    return figures;
}

// ---------------------------------------------------------------- endurance

void long_terminal_run(std::size_t bytes_each_way)
{
    const terminal_program ours{"varo_linkterm", {harness::program("varo_linkterm"), "{device}", "115200"}, "%"};
    const device_pty device = open_device_pty();
    running run = start(ours, device);
    if (!wait_until_ready(run, device)) {
        std::fprintf(stderr, "relay_bench: varo_linkterm did not open the device\n");
        return;
    }
    const std::vector<pid_t> pids = process_tree(run.pid);
    std::vector<std::pair<long, long>> before;  // descriptors, resident kB
    for (const pid_t pid : pids) {
        before.emplace_back(open_descriptors(pid), status_kb(pid, "VmRSS"));
    }
    std::printf("\n### varo_linkterm, %zu MiB each way at full speed\n\n", bytes_each_way >> 20);
    std::printf("| direction | kB/s | lost | seconds |\n|---|---|---|---|\n");
    for (const direction way : {direction::to_screen, direction::to_device}) {
        const transfer t = relay(run, device, way, bytes_each_way, 0);
        std::printf("| %s | %s | %s | %.0f |\n", way == direction::to_screen ? "device to screen" : "keyboard to device",
                    kb_per_s(t.rate()).c_str(), lost(t).c_str(), t.seconds);
        std::fflush(stdout);
        drain(run.user, 200);
        drain(device.master, 200);
    }
    std::printf("\n| process | descriptors at start, end | resident kB at start, end |\n|---|---|---|\n");
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::printf("| %s | %ld, %ld | %ld, %ld |\n", i == 0 ? "keyboard" : "relay", before[i].first,
                    open_descriptors(pids[i]), before[i].second, status_kb(pids[i], "VmRSS"));
    }
    stop(ours, run);
    close(device.master);
    close(device.slave);
}

void long_modem_run(int exchanges)
{
    const pid_t simulator = fork();
    if (simulator == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        const std::string sim = harness::program("modem_sim");
        execl(sim.c_str(), sim.c_str(), "--link", modem_link.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct exchange {
        const char* command;
        const char* reply;
    };
    constexpr std::array<exchange, 5> table{{{"AT+CSQ", "+CSQ: 20,99\n"},
                                             {"ATI", "Simulated 3G modem\n"},
                                             {"AT+CGSN", "356938035643809\n"},
                                             {"AT", "OK\n"},
                                             {"AT+NOSUCH", "ERROR\n"}}};
    struct stat link_state{};
    for (int i = 0; i < 100 && lstat(modem_link.c_str(), &link_state) != 0; ++i) {
        pause_ms(20);
    }
    int wrong = 0;
    const std::int64_t start = now_ns();
    for (int i = 0; i < exchanges; ++i) {
        const exchange& e = table[static_cast<std::size_t>(i) % table.size()];
        const tool_run result = finish_tool(tool_on_disk, start_tool(tool_on_disk, e.command));
        wrong += result.status == 0 && result.reply == e.reply ? 0 : 1;
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    int left_over = 0;
    if (DIR* dir = opendir(run_dir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            left_over += name.find(".XXXXXX") != std::string::npos || name.rfind("reply.", 0) == 0 ? 1 : 0;
        }
        closedir(dir);
    }
    std::printf("\n### %d cellctl3 exchanges in a row against modem_sim\n\n", exchanges);
    std::printf("| exchanges | wrong replies | temporary files left | seconds |\n|---|---|---|---|\n");
    std::printf("| %d | %d | %d | %.1f |\n", exchanges, wrong, left_over, seconds);
}

}  // namespace

int main(int argc, char* argv[])
{
    bool quick = false;
    bool endurance = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--quick") {
            quick = true;
        }
        else if (option == "--long") {
            endurance = true;
        }
        else {
            std::fprintf(stderr, "usage: relay_bench [--quick] [--long]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(run_dir.c_str(), 0755);
    // A directory of ours in a shared place: made here, or refused.
    struct stat shm{};
    if (mkdir(tmpfs_dir.c_str(), 0700) != 0 &&
        (lstat(tmpfs_dir.c_str(), &shm) != 0 || !S_ISDIR(shm.st_mode) || shm.st_uid != geteuid())) {
        die(tmpfs_dir + " is not a directory of ours");
    }

    if (endurance) {
        long_terminal_run(quick ? std::size_t{1} << 20 : std::size_t{64} << 20);
        long_modem_run(quick ? 100 : 2000);
        return 0;
    }

    std::vector<terminal_program> programs{
        {"varo_linkterm", {harness::program("varo_linkterm"), "{device}", "115200"}, "%"},
        {"varo_linkterm (static)", {harness::program("varo_linkterm_static"), "{device}", "115200"}, "%"},
        {"picocom", {"picocom", "-q", "-l", "-b", "115200", "-f", "h", "{device}"}, "\x01\x18"},
        {"busybox microcom", {"busybox", "microcom", "-s", "115200", "{device}"}, "\x18"},
        {"socat", {"socat", "-b", "65536", "STDIO,raw,echo=0", "FILE:{device},raw,echo=0"}, ""},
        {"raw relay in varo_linkterm's modes", {}, "", true, true},
        {"raw relay (limit)", {}, "", true},
    };
    const std::size_t full_bytes = quick ? 64 * 1024 : 512 * 1024;
    const int full_runs = quick ? 3 : 5;
    const double paced_seconds = quick ? 1.0 : 3.0;
    const std::size_t traced_bytes = quick ? 4096 : 16384;
    std::vector<figures> all;
    for (const terminal_program& program : programs) {
        const bool installed = program.built_in_relay || program.argv[0][0] == '/' ||
                               executable("/usr/bin/" + program.argv[0]) || executable("/bin/" + program.argv[0]);
        if (!installed) {
            figures missing;
            missing.name = program.name + " (not installed)";
            all.push_back(missing);
            continue;
        }
        std::fprintf(stderr, "relay_bench: measuring %s\n", program.name.c_str());
        all.push_back(measure(program, full_bytes, full_runs, paced_seconds, traced_bytes));
    }
    std::printf("## relay_bench: one run, %zu KiB per full-speed transfer (median of %d), %.0f s per paced one\n",
                full_bytes / 1024, full_runs, paced_seconds);
    print_table(all);
    const auto [tool, static_tool] = measure_modem_tool(quick ? 30 : 300);

    const figures& ours = all.front();
    const auto largest = [](const figures& f) {
        long kb = 0;
        for (const long process : f.peak_kb) {
            kb = std::max(kb, process);
        }
        return kb;
    };
    const long ours_peak_kb = largest(ours);
    const long static_peak_kb = largest(all[1]);
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("\n### targets\n\n| target | measured | |\n|---|---|---|\n");
    const figures& limit = all.back();  // the raw relay
    const figures& same_modes = all[all.size() - 2];  // the raw relay in our modes
    const figures& picocom = all[2];
    const double to_screen_ratio = limit.full[0].rate() > 0 ? ours.full[0].rate() / limit.full[0].rate() : -1;
    const double same_modes_ratio =
        same_modes.full[0].rate() > 0 ? ours.full[0].rate() / same_modes.full[0].rate() : -1;
    const auto all_arrived = [](const figures& f, std::size_t way) {
        return f.full_lost[way] == 0 && f.paced_low[way].intact == f.paced_low[way].sent &&
               f.paced_high[way].intact == f.paced_high[way].sent;
    };
    const double keys_ratio =
        same_modes.full[1].rate() > 0 ? ours.full[1].rate() / same_modes.full[1].rate() : -1;
    std::printf("| device to screen at 0.85 or more of the raw relay's rate | %s kB/s against %s kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[0].rate()).c_str(), kb_per_s(limit.full[0].rate()).c_str(), to_screen_ratio,
                verdict(to_screen_ratio >= 0.85));
    std::printf("| the same, against the raw relay in varo_linkterm's modes (output processing as found) | %s kB/s "
                "against %s kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[0].rate()).c_str(), kb_per_s(same_modes.full[0].rate()).c_str(), same_modes_ratio,
                verdict(same_modes_ratio >= 0.85));
    std::printf("| device to screen under 1 %% of a core paced at 115200 bit/s | %.2f %% (picocom %.2f %%, raw relay "
                "%.2f %%) | %s |\n",
                share(ours.paced_low[0]), share(picocom.paced_low[0]), share(limit.paced_low[0]),
                verdict(share(ours.paced_low[0]) < 1));
    std::printf("| device to screen: nothing lost, nothing back to the device | %s lost, %zu back | %s |\n",
                all_arrived(ours, 0) ? "0" : "some", returned(ours, 0),
                verdict(all_arrived(ours, 0) && returned(ours, 0) == 0));
    std::printf("| keyboard to device: CPU per MiB at most picocom's | %.2f s against %.2f s | %s |\n",
                cpu_per_mib(ours.full[1]), cpu_per_mib(picocom.full[1]),
                verdict(cpu_per_mib(ours.full[1]) <= cpu_per_mib(picocom.full[1])));
    std::printf("| keyboard to device paced at 115200 bit/s: no more of a core than picocom | %.2f %% against %.2f %% "
                "| %s |\n",
                share(ours.paced_low[1]), share(picocom.paced_low[1]),
                verdict(share(ours.paced_low[1]) <= share(picocom.paced_low[1])));
    std::printf("| keyboard to device at 0.85 or more of the raw relay in varo_linkterm's modes | %s kB/s against %s "
                "kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[1].rate()).c_str(), kb_per_s(same_modes.full[1].rate()).c_str(), keys_ratio,
                verdict(keys_ratio >= 0.85));
    std::printf("| keyboard to device: nothing lost, nothing echoed on the screen | %s lost, %zu echoed | %s |\n",
                all_arrived(ours, 1) ? "0" : "some", returned(ours, 1),
                verdict(all_arrived(ours, 1) && returned(ours, 1) == 0));
    std::printf("| cellctl3 adds under 1 ms to the reply (tmpfs) | median %.3f ms, worst %.3f ms | %s |\n",
                tool.median_ms, tool.worst_ms, verdict(tool.median_ms >= 0 && tool.median_ms < 1));
    std::printf("| under 1 MiB peak resident memory per process, dynamic build | varo_linkterm %ld kB, cellctl3 %ld kB "
                "| %s |\n",
                ours_peak_kb, tool.peak_kb, verdict(ours_peak_kb < 1024 && tool.peak_kb < 1024));
    std::printf("| under 1 MiB peak resident memory per process, static build | varo_linkterm %ld kB, cellctl3 %ld kB "
                "| %s |\n",
                static_peak_kb, static_tool.peak_kb, verdict(static_peak_kb < 1024 && static_tool.peak_kb < 1024));
    const double slowest = std::min(ours.full[0].rate(), ours.full[1].rate());
    const char* highest = "below 9600";
    for (const auto& [speed, name] : std::initializer_list<std::pair<double, const char*>>{
             {960, "9600"}, {11520, "115200"}, {23040, "230400"}, {46080, "460800"}, {92160, "921600"}}) {
        highest = slowest >= speed ? name : highest;
    }
    std::printf("\nHighest listed line rate varo_linkterm keeps up with here, both ways at full speed: %s bit/s "
                "(%.1f kB/s at the slower direction).\n",
                highest, slowest / 1000);
    return 0;
}
