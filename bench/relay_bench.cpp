// relay_bench: what the terminal costs per relayed byte and how quickly the
// modem tool returns, side by side with peers in one run.
//
// Every terminal runs as it would for a person: its standard input and
// output on a pty (the user's terminal), the serial device played by a
// second pty whose master the bench holds. The bench types into the one and
// plays the device on the other, and checks that every byte arrives intact.
// Verdicts name the program they compare with and find it by that name.
//
//   relay_bench [--quick] [--long]
//
//   (default)  throughput and CPU per MiB at full speed, the rate sustained
//              and the share of a core paced at 115200 and 921600 bit/s,
//              system calls per byte (strace -c), peak resident memory of
//              each process, the modem tool's time from the modem's last
//              reply byte to its exit; for varo_linkterm and, where
//              installed, picocom, busybox microcom, socat, and a raw relay
//              with large reads (the limit of the ptys); where
//              VARO_BENCH_LINKTERM_BEFORE names another build of
//              varo_linkterm, that one too (before_build.h)
//   --quick    smaller transfers and fewer runs, for a smoke test
//   --long     endurance instead: varo_linkterm relays 64 MiB each way
//              (descriptors and resident memory compared at start and end),
//              then 2,000 modem tool exchanges in a row against modem_sim
//
// Machines are shared and noisy: read the ratios, not the absolute times.
// The units: terminals (starting and ending the programs), transfers,
// proc_stats, report (tables and verdicts), modem_timing, endurance.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench_places.h"
#include "endurance.h"
#include "harness.h"
#include "before_build.h"
#include "modem_timing.h"
#include "proc_stats.h"
#include "report.h"
#include "terminals.h"
#include "transfers.h"

namespace {

constexpr double line_rate_115200 = 11520.0;  // bytes/s, 8N1
constexpr double line_rate_921600 = 92160.0;

struct sizes {
    std::size_t full_bytes;
    int full_runs;
    double paced_seconds;
    std::size_t traced_bytes;
};

std::vector<terminal_program> programs()
{
    const std::string raw_relay = harness::program("raw_relay");
    std::vector<terminal_program> known{
        {ours_name, {harness::program("varo_linkterm"), "{device}", "115200"}, "%"},
        {ours_static_name, {harness::program("varo_linkterm_static"), "{device}", "115200"}, "%"},
        {picocom_name, {"picocom", "-q", "-l", "-b", "115200", "-f", "h", "{device}"}, "\x01\x18"},
        {"busybox microcom", {"busybox", "microcom", "-s", "115200", "{device}"}, "\x18"},
        {"socat", {"socat", "-b", "65536", "STDIO,raw,echo=0", "FILE:{device},raw,echo=0"}, ""},
        {same_modes_name, {raw_relay, "--linkterm-modes", "{device}"}, ""},
        {limit_name, {raw_relay, "{device}"}, ""},
    };
    if (const char* before = linkterm_before()) {
        known.push_back({linkterm_before_name, {before, "{device}", "115200"}, "%"});
    }
    return known;
}

void settle(const running& run, const device_pty& device)
{
    discard_for(run.user(), 100);
    discard_for(device.master(), 100);
}

// Full speed is over in milliseconds for most: the median of a few runs,
// so that one scheduling hiccup does not decide a ratio.
void measure_full_speed(figures& result, const running& run, const device_pty& device, direction way,
                        const sizes& size)
{
    const auto i = static_cast<std::size_t>(way);
    std::vector<transfer> runs;
    for (int n = 0; n < size.full_runs; ++n) {
        runs.push_back(relay(run, device, way, size.full_bytes, 0));
        result.full_lost[i] += runs.back().sent - std::min(runs.back().sent, runs.back().intact);
        result.full_returned[i] += runs.back().returned;
        settle(run, device);
    }
    std::sort(runs.begin(), runs.end(), [](const transfer& a, const transfer& b) { return a.rate() < b.rate(); });
    result.full[i] = runs[runs.size() / 2];
}

void measure_one_way(figures& result, const running& run, const device_pty& device, direction way,
                     const sizes& size)
{
    const auto i = static_cast<std::size_t>(way);
    measure_full_speed(result, run, device, way, size);
    result.paced_low[i] = relay(run, device, way, static_cast<std::size_t>(line_rate_115200 * size.paced_seconds),
                                line_rate_115200);
    result.paced_high[i] = relay(run, device, way, static_cast<std::size_t>(line_rate_921600 * size.paced_seconds),
                                 line_rate_921600);
    settle(run, device);
    result.calls[i] = syscalls_per_byte(run, device, way, size.traced_bytes);
    settle(run, device);
}

figures measure(const terminal_program& program, const sizes& size)
{
    figures result;
    result.name = program.name;
    if (!installed(program)) {
        result.installed = false;
        return result;
    }
    std::fprintf(stderr, "relay_bench: measuring %s\n", program.name.c_str());
    device_pty device = open_device_pty();
    running run = start(program, device);
    if (!wait_until_ready(run, device)) {
        std::fprintf(stderr, "relay_bench: %s did not open the device\n", program.name.c_str());
        stop(program, run);
        return result;
    }
    device.hold();
    result.ran = true;
    for (const direction way : {direction::to_screen, direction::to_device}) {
        measure_one_way(result, run, device, way, size);
    }
    for (const pid_t pid : process_tree(run.program())) {
        result.peak_kb.push_back(status_kb(pid, "VmHWM"));
    }
    stop(program, run);
    return result;
}

// The run directory, and a directory of ours in a shared place (the tmpfs):
// made here, or refused.
void make_directories()
{
    mkdir(run_dir.c_str(), 0755);
    struct stat shm{};
    if (mkdir(tmpfs_dir.c_str(), 0700) != 0 &&
        (lstat(tmpfs_dir.c_str(), &shm) != 0 || !S_ISDIR(shm.st_mode) || shm.st_uid != geteuid())) {
        die(tmpfs_dir + " is not a directory of ours");
    }
}

void compare(bool quick)
{
    const sizes size{quick ? std::size_t{64} * 1024 : std::size_t{512} * 1024, quick ? 3 : 5, quick ? 1.0 : 3.0,
                     quick ? std::size_t{4096} : std::size_t{16384}};
    std::vector<figures> all;
    for (const terminal_program& program : programs()) {
        all.push_back(measure(program, size));
    }
    std::printf("## relay_bench: one run, %zu KiB per full-speed transfer (median of %d), %.0f s per paced one\n",
                size.full_bytes / 1024, size.full_runs, size.paced_seconds);
    print_table(all);
    const auto [tool, static_tool] = measure_modem_tool(quick ? 30 : 300);
    print_targets(all, tool, static_tool);
}

}  // namespace

int main(int argc, char* argv[])
{
    bool quick = false;
    bool endurance = false;
    bool modem_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--quick") {
            quick = true;
        }
        else if (option == "--long") {
            endurance = true;
        }
        else if (option == "--modem") {
            modem_only = true;
        }
        else {
            std::fprintf(stderr, "usage: relay_bench [--quick] [--long | --modem]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    make_directories();
    if (endurance) {
        long_terminal_run(quick ? std::size_t{1} << 20 : std::size_t{64} << 20);
        long_modem_run(quick ? 100 : 2000);
        return 0;
    }
    if (modem_only) {
        [[maybe_unused]] const auto figures = measure_modem_tool(quick ? 30 : 300);
        return 0;
    }
    compare(quick);
    return 0;
}
