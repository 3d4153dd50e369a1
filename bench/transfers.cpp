// One transfer is one poll loop over three descriptors: the sending side
// (room to write, and whatever comes back on it: an echo), and the
// receiving side, checked byte by byte against the payload. It ends when
// every byte has arrived, at the first wrong byte, or after 3 s without
// progress either way.

#include "transfers.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_places.h"
#include "monotonic_clock.h"
#include "proc_stats.h"

namespace {

char payload_byte(std::size_t i)
{
    if (i % 64 == 63) {
        return '\n';
    }
    return static_cast<char>('0' + (i * 7 + i / 64) % 75);
}

struct transfer_loop {
    int from;
    int to;
    int other;  // the sending side, read for what comes back
    std::size_t total;
    double rate;
    transfer result{};
    bool damaged = false;
    std::int64_t start = monotonic_ns();
    std::int64_t last_progress = start;
    std::int64_t last_received = start;
};

// How many bytes may have been sent by now: all of them at full speed, or
// what the line has carried by the end of this millisecond tick.
std::size_t allowed_now(const transfer_loop& loop)
{
    if (loop.rate <= 0) {
        return loop.total;
    }
    const double ticks = static_cast<double>((monotonic_ns() - loop.start) / 1000000 + 1);
    return std::min(loop.total, static_cast<std::size_t>(loop.rate * ticks / 1000));
}

void send_some(transfer_loop& loop, std::size_t allowed)
{
    std::array<char, 4096> chunk{};
    const std::size_t count = std::min(chunk.size(), allowed - loop.result.sent);
    for (std::size_t i = 0; i < count; ++i) {
        chunk[i] = payload_byte(loop.result.sent + i);
    }
    const ssize_t put = write(loop.from, chunk.data(), count);
    if (put > 0) {
        loop.result.sent += static_cast<std::size_t>(put);
        loop.last_progress = monotonic_ns();
    }
}

void count_returned(transfer_loop& loop)
{
    std::array<char, 65536> buffer{};
    const ssize_t echoed = read(loop.other, buffer.data(), buffer.size());
    loop.result.returned += static_cast<std::size_t>(std::max<ssize_t>(echoed, 0));
}

void check_received(transfer_loop& loop)
{
    std::array<char, 65536> buffer{};
    const ssize_t got = read(loop.to, buffer.data(), buffer.size());
    for (ssize_t i = 0; i < got && !loop.damaged; ++i) {
        const char byte = buffer[static_cast<std::size_t>(i)];
        if (byte == '\r') {
            continue;
        }
        loop.damaged = byte != payload_byte(loop.result.intact);
        loop.result.intact += loop.damaged ? 0 : 1;
    }
    if (got > 0) {
        loop.last_progress = loop.last_received = monotonic_ns();
    }
}

bool going_on(const transfer_loop& loop)
{
    return loop.result.intact < loop.total && !loop.damaged && monotonic_ns() - loop.last_progress < 3000000000;
}

transfer move_bytes(int from, int to, int other, std::size_t total, double rate, const std::vector<pid_t>& pids)
{
    const double cpu_before = cpu_seconds(pids);
    transfer_loop loop{from, to, other, total, rate};
    while (going_on(loop)) {
        const std::size_t allowed = allowed_now(loop);
        const bool want_out = loop.result.sent < allowed;
        std::array<pollfd, 3> ready{
            {{to, POLLIN, 0}, {other, POLLIN, 0}, {from, static_cast<short>(want_out ? POLLOUT : 0), 0}}};
        poll(ready.data(), ready.size(), rate > 0 && !want_out ? 1 : 100);
        if (want_out && (ready[2].revents & POLLOUT) != 0) {
            send_some(loop, allowed);
        }
        if ((ready[1].revents & POLLIN) != 0) {
            count_returned(loop);
        }
        if ((ready[0].revents & POLLIN) != 0) {
            check_received(loop);
        }
    }
    loop.result.seconds = static_cast<double>(loop.last_received - loop.start) / 1e9;
    loop.result.cpu = cpu_seconds(pids) - cpu_before;
    return loop.result;
}

// strace -c attached to every process of the program, its summary written
// to `summary`.
pid_t start_strace(const running& run, const std::string& summary)
{
    const pid_t tracer = fork();
    if (tracer == 0) {
        std::vector<std::string> words{"strace", "-c", "-f", "-o", summary};
        for (const pid_t pid : process_tree(run.program())) {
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
    return tracer;
}

// The calls of strace's last line: "100.00  seconds  usecs/call  calls
// [errors]  total"; -1 if there is none.
double total_calls(const std::string& summary)
{
    const std::string text = harness::read_file(summary);
    const std::size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    double seconds = 0;
    double per_call = 0;
    double percent = 0;
    double calls = 0;
    if (line == std::string::npos ||
        std::sscanf(text.c_str() + line + 1, "%lf %lf %lf %lf", &percent, &seconds, &per_call, &calls) != 4) {
        return -1;
    }
    return calls;
}

}  // namespace

transfer relay(const running& run, const device_pty& device, direction way, std::size_t total, double rate)
{
    const std::vector<pid_t> pids = process_tree(run.program());
    return way == direction::to_screen ? move_bytes(device.master(), run.user(), device.master(), total, rate, pids)
                                       : move_bytes(run.user(), device.master(), run.user(), total, rate, pids);
}

double syscalls_per_byte(const running& run, const device_pty& device, direction way, std::size_t total)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        return -1;
    }
    const std::string summary = run_dir + "/strace.txt";
    unlink(summary.c_str());
    const pid_t tracer = start_strace(run, summary);
    pause_ms(500);  // attached
    const transfer moved = relay(run, device, way, total, 0);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    const double calls = total_calls(summary);
    return calls < 0 || moved.intact == 0 ? -1 : calls / static_cast<double>(moved.intact);
}
