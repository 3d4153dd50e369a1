// A long run is judged by what it leaves: descriptors and memory that grow
// between start and end are a leak, replies that go wrong after many
// exchanges or reply files left behind are a fault a short run never shows.

#include "endurance.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench_places.h"
#include "modem_timing.h"
#include "monotonic_clock.h"
#include "proc_stats.h"
#include "report.h"
#include "transfers.h"

namespace {

// Each direction in turn, a line of the table each.
void relay_each_way(const running& run, const device_pty& device, std::size_t bytes_each_way)
{
    // Shifting by 20 divides by 1048576 and drops the remainder: 67108864 bytes print as 64, and
    // anything below 1 MiB prints as 0.
    std::printf("\n### varo_linkterm, %zu MiB each way at full speed\n\n", bytes_each_way >> 20);
    std::printf("| direction | kB/s | lost | seconds |\n|---|---|---|---|\n");
    for (const direction way : {direction::to_screen, direction::to_device}) {
        const transfer t = relay(run, device, way, bytes_each_way, 0);
        std::printf("| %s | %s | %s | %.0f |\n", way == direction::to_screen ? "device to screen" : "keyboard to device",
                    kb_per_s(t.rate()).c_str(), lost(t).c_str(), t.seconds);
        // Each direction can take long, so its row is pushed out before the next one starts.
        std::fflush(stdout);
        // Both ends are emptied between directions, or bytes still under way from this one could
        // be counted in the next.
        discard_for(run.user(), 200);
        discard_for(device.master(), 200);
    }
}

// The caller owns the returned process and has to end it and wait for it.
pid_t start_simulator()
{
    const pid_t simulator = fork();
    if (simulator == 0) {
        const int null = open("/dev/null", O_RDWR);
        // Standard output carries the report's tables, so the simulator's own output must not land
        // there. Its standard error stays visible.
        dup2(null, STDOUT_FILENO);
        const std::string sim = harness::program("modem_sim");
        execl(sim.c_str(), sim.c_str(), "--link", modem_link.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the stdio flush, which would print the
        // parent's buffered table text a second time.
        _exit(127);
    }
    return simulator;
}

// Temporary reply files the tool left in the run directory.
int files_left_over()
{
    int left_over = 0;
    if (DIR* dir = opendir(run_dir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // A name counts once even if both tests match, as "reply.XXXXXX" does. The second test
            // is for a prefix: "reply.a1" counts, "old.reply.a1" and plain "reply" do not.
            left_over += name.find(".XXXXXX") != std::string::npos || name.rfind("reply.", 0) == 0 ? 1 : 0;
        }
        closedir(dir);
    }
    return left_over;
}

}  // namespace

void long_terminal_run(std::size_t bytes_each_way)
{
    const terminal_program ours{"varo_linkterm", {harness::program("varo_linkterm"), "{device}", "115200"}, "%"};
    device_pty device = open_device_pty();
    running run = start(ours, device);
    if (!wait_until_ready(run, device)) {
        std::fprintf(stderr, "relay_bench: varo_linkterm did not open the device\n");
        stop(ours, run);
        return;
    }
    device.hold();
    // The list is taken once, after the program is ready, and used again at the end, so before[i]
    // and pids[i] describe the same process.
    const std::vector<pid_t> pids = process_tree(run.program());
    std::vector<std::pair<long, long>> before;  // descriptors, resident kB
    for (const pid_t pid : pids) {
        before.emplace_back(open_descriptors(pid), status_kb(pid, "VmRSS"));
    }
    relay_each_way(run, device, bytes_each_way);
    std::printf("\n| process | descriptors at start, end | resident kB at start, end |\n|---|---|---|\n");
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::printf("| %s | %ld, %ld | %ld, %ld |\n", i == 0 ? "keyboard" : "relay", before[i].first,
                    open_descriptors(pids[i]), before[i].second, status_kb(pids[i], "VmRSS"));
    }
    // Stopping comes after the table because the end figures can only be read while the processes
    // live.
    stop(ours, run);
}

void long_modem_run(int exchanges)
{
    struct exchange {
        const char* command;
        const char* reply;
    };
    // All five replies differ, so the previous exchange's reply cannot pass for the current one.
    // Exchange 7 uses entry 7 % 5 = 2, AT+CGSN.
    constexpr std::array<exchange, 5> table{{{"AT+CSQ", "+CSQ: 20,99\n"},
                                             {"ATI", "Simulated 3G modem\n"},
                                             {"AT+CGSN", "356938035643809\n"},
                                             {"AT", "OK\n"},
                                             {"AT+NOSUCH", "ERROR\n"}}};
    const pid_t simulator = start_simulator();
    struct stat link_state{};
    // lstat looks at the link itself, not at what it points to. The run goes on even if the link
    // never appears.
    [[maybe_unused]] const bool linked =
        harness::eventually([&] { return lstat(modem_link.c_str(), &link_state) == 0; }, harness::duration(2000));
    int wrong = 0;
    const std::int64_t start = monotonic_ns();
    for (int i = 0; i < exchanges; ++i) {
        const exchange& e = table[static_cast<std::size_t>(i) % table.size()];
        const tool_run result = finish_tool(tool_on_disk, start_tool(tool_on_disk, e.command));
        // Both must hold: the right text with a nonzero status is still wrong, and the ERROR reply
        // too is expected with status 0.
        wrong += result.status == 0 && result.reply == e.reply ? 0 : 1;
    }
    // Taken before the simulator is stopped, so its shutdown is not in the figure.
    const double seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    std::printf("\n### %d cellctl3 exchanges in a row against modem_sim\n\n", exchanges);
    std::printf("| exchanges | wrong replies | temporary files left | seconds |\n|---|---|---|---|\n");
    std::printf("| %d | %d | %d | %.1f |\n", exchanges, wrong, files_left_over(), seconds);
}
