// The modem tool's time from the modem's last reply byte to its exit. The
// bench plays the modem on a pty behind the tool's port link: it waits for
// the command line, sends the whole answer in one write and times from then
// to the tool's exit, for the tool built with its reply file on this
// machine's disk, on a tmpfs (as a board's /tmp usually is), and statically
// linked on a tmpfs; beside them, where VARO_BENCH_CELLCTL3_BEFORE names
// one, another build of the tool (another checkout's, made for the same
// port and reply file). Then what settling a late answer costs: an
// exchange after one killed before its answer came.
//
//   measure_modem_tool(runs)    prints the table; returns the figures of the
//                               dynamic and the static build on tmpfs
//   start_tool / finish_tool    one exchange: "cellctl3 90 COMMAND"
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>

struct modem_tool {
    const char* where;
    std::string binary;
    std::string reply;
};
extern const modem_tool tool_on_disk;

struct tool_run {
    int status = -1;
    long peak_kb = -1;
    std::string reply;
};

struct modem_tool_figures {
    double median_ms = -1;
    double worst_ms = -1;
    long peak_kb = -1;
};

[[nodiscard]] pid_t start_tool(const modem_tool& tool, const std::string& command);
[[nodiscard]] tool_run finish_tool(const modem_tool& tool, pid_t pid);
[[nodiscard]] std::pair<modem_tool_figures, modem_tool_figures> measure_modem_tool(int runs);
