// Figures of processes, read from /proc. A process that has gone between
// two reads simply drops out: the figures are of the processes still there.

#include "proc_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "harness.h"

namespace {

// The text of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses; empty if the process is gone.
std::string stat_fields(const std::string& pid)
{
    const std::string stat = harness::read_file("/proc/" + pid + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos ? std::string() : stat.substr(close_paren + 1);
}

// (pid, parent) of every live process.
std::vector<std::pair<pid_t, pid_t>> parent_links()
{
    std::vector<std::pair<pid_t, pid_t>> links;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return links;
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        int ppid = 0;
        char state = 0;
        if (pid > 0 && std::sscanf(stat_fields(entry->d_name).c_str(), " %c %d", &state, &ppid) == 2 &&
            state != 'Z') {
            links.emplace_back(pid, static_cast<pid_t>(ppid));
        }
    }
    closedir(proc);
    return links;
}

// CPU seconds from the clock ticks of /proc/<pid>/stat (user + system).
double cpu_seconds_from_ticks(pid_t pid)
{
    unsigned long user = 0;
    unsigned long system = 0;
    const std::string fields = stat_fields(std::to_string(pid));
    if (fields.size() < 2 ||
        std::sscanf(fields.c_str() + 1, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root)
{
    const std::vector<std::pair<pid_t, pid_t>> links = parent_links();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : links) {
            if (ppid == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// Scheduler statistics, in nanoseconds, where the kernel keeps them; clock
// ticks otherwise.
double cpu_seconds(const std::vector<pid_t>& pids)
{
    double total = 0;
    for (const pid_t pid : pids) {
        const std::string sched = harness::read_file("/proc/" + std::to_string(pid) + "/schedstat");
        total += !sched.empty() ? std::strtod(sched.c_str(), nullptr) / 1e9 : cpu_seconds_from_ticks(pid);
    }
    return total;
}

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
