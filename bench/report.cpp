// The tables and the verdicts. The programs the verdicts compare are looked
// up once, by name, in one place (compared_programs); the rest only reads
// the figures it is handed.

#include "report.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "named.h"

namespace {

constexpr double mib = 1024.0 * 1024.0;

// The references point into the vector given to compared_programs, so that vector must outlive
// this struct and must not grow while it is in use.
struct compared {
    const figures& ours;
    const figures& ours_static;
    const figures& picocom;
    const figures& same_modes;  // the raw relay in varo_linkterm's modes
    const figures& limit;       // the raw relay
};

// All five fields have the same type, so the names must stand in the order of the fields: a swap
// would still compile. A program that is not installed is still found, because measure() returns
// its figures with the name set; a name absent from the list ends the bench with status 2.
compared compared_programs(const std::vector<figures>& all)
{
    return {named(all, ours_name), named(all, ours_static_name), named(all, picocom_name),
            named(all, same_modes_name), named(all, limit_name)};
}

std::string shown_name(const figures& f)
{
    return f.installed ? f.name : f.name + " (not installed)";
}

// Bytes that came back on the sending side over all transfers one way.
std::size_t returned(const figures& f, std::size_t way)
{
    // full_returned is already a sum over all full-speed runs, while each paced figure is a single
    // transfer.
    return f.full_returned[way] + f.paced_low[way].returned + f.paced_high[way].returned;
}

// The full-speed part reads full_lost, not full[way], which holds only the run of median rate and
// would hide a loss in another run.
bool all_arrived(const figures& f, std::size_t way)
{
    return f.full_lost[way] == 0 && f.paced_low[way].intact == f.paced_low[way].sent &&
           f.paced_high[way].intact == f.paced_high[way].sent;
}

// The target is per process, so this takes the maximum and not the sum.
long largest_process_kb(const figures& f)
{
    long kb = 0;
    for (const long process : f.peak_kb) {
        kb = std::max(kb, process);
    }
    return kb;
}

// Gives -1 when there is nothing to divide by. number() then shows "n/a", and a verdict that asks
// for 0.85 or more comes out as missed.
double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : -1;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

// Both forms of the row must keep the ten cells of the header in print_table, which is why the
// "not run" row carries eight empty ones.
void print_row(const figures& f, const figures& ours, std::size_t i)
{
    if (!f.ran) {
        std::printf("| %s | not run | | | | | | | | |\n", shown_name(f).c_str());
        return;
    }
    // Ours is divided by the row's program: above 1 means ours is faster here, but dearer in the
    // CPU ratio below. The row of ours itself compares with itself.
    const double speed_ratio = ratio(ours.full[i].rate(), f.full[i].rate());
    const double cpu_ratio = ratio(cpu_per_mib(ours.full[i]), cpu_per_mib(f.full[i]));
    // The strings behind the c_str() calls are temporaries that live until printf returns, so a
    // pointer kept from one of them beyond this statement would dangle. The first loss figure
    // covers all full-speed runs, the two paced ones a single transfer each.
    std::printf("| %s | %s | %s | %s | %zu | %s, %s, %s | %s, %s, %s | %s | %s | %s |\n", shown_name(f).c_str(),
                kb_per_s(f.full[i].rate()).c_str(), number(cpu_per_mib(f.full[i]), "%.2f").c_str(),
                std::to_string(f.full_lost[i]).c_str(), returned(f, i), kb_per_s(f.paced_low[i].rate()).c_str(),
                number(share(f.paced_low[i]), "%.1f").c_str(), lost(f.paced_low[i]).c_str(),
                kb_per_s(f.paced_high[i].rate()).c_str(), number(share(f.paced_high[i]), "%.1f").c_str(),
                lost(f.paced_high[i]).c_str(), number(f.calls[i], "%.2f").c_str(),
                number(speed_ratio, "%.2f").c_str(), number(cpu_ratio, "%.1f").c_str());
}

void print_memory(const std::vector<figures>& all)
{
    std::printf("\n### peak resident memory (kB, per process; a dynamically linked program counts the C library's "
                "shared pages too)\n\n| program | processes |\n|---|---|\n");
    for (const figures& f : all) {
        std::string list;
        for (const long kb : f.peak_kb) {
            list += (list.empty() ? "" : ", ") + std::to_string(kb);
        }
        std::printf("| %s | %s |\n", shown_name(f).c_str(), f.ran ? list.c_str() : "not run");
    }
}

void print_screen_targets(const compared& c)
{
    const figures& ours = c.ours;
    // Index 0 is device to screen in every array of figures, index 1 keyboard to device.
    const double to_limit = ratio(ours.full[0].rate(), c.limit.full[0].rate());
    const double to_same_modes = ratio(ours.full[0].rate(), c.same_modes.full[0].rate());
    // The verdict uses the unrounded ratio: 0.849 is printed as 0.85 and still missed.
    std::printf("| device to screen at 0.85 or more of the raw relay's rate | %s kB/s against %s kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[0].rate()).c_str(), kb_per_s(c.limit.full[0].rate()).c_str(), to_limit,
                verdict(to_limit >= 0.85));
    std::printf("| the same, against the raw relay in varo_linkterm's modes (output processing as found) | %s kB/s "
                "against %s kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[0].rate()).c_str(), kb_per_s(c.same_modes.full[0].rate()).c_str(), to_same_modes,
                verdict(to_same_modes >= 0.85));
    std::printf("| device to screen under 1 %% of a core paced at 115200 bit/s | %.2f %% (picocom %.2f %%, raw relay "
                "%.2f %%) | %s |\n",
                share(ours.paced_low[0]), share(c.picocom.paced_low[0]), share(c.limit.paced_low[0]),
                verdict(share(ours.paced_low[0]) < 1));
    // Covers the full-speed runs and both paced transfers; a single byte lost or sent back is
    // enough to miss the target.
    std::printf("| device to screen: nothing lost, nothing back to the device | %s lost, %zu back | %s |\n",
                all_arrived(ours, 0) ? "0" : "some", returned(ours, 0),
                verdict(all_arrived(ours, 0) && returned(ours, 0) == 0));
}

void print_keyboard_targets(const compared& c)
{
    const figures& ours = c.ours;
    const double keys_ratio = ratio(ours.full[1].rate(), c.same_modes.full[1].rate());
    // Equal cost counts as met, since the target is "at most".
    std::printf("| keyboard to device: CPU per MiB at most picocom's | %.2f s against %.2f s | %s |\n",
                cpu_per_mib(ours.full[1]), cpu_per_mib(c.picocom.full[1]),
                verdict(cpu_per_mib(ours.full[1]) <= cpu_per_mib(c.picocom.full[1])));
    std::printf("| keyboard to device paced at 115200 bit/s: no more of a core than picocom | %.2f %% against %.2f %% "
                "| %s |\n",
                share(ours.paced_low[1]), share(c.picocom.paced_low[1]),
                verdict(share(ours.paced_low[1]) <= share(c.picocom.paced_low[1])));
    std::printf("| keyboard to device at 0.85 or more of the raw relay in varo_linkterm's modes | %s kB/s against %s "
                "kB/s: %.2f | %s |\n",
                kb_per_s(ours.full[1].rate()).c_str(), kb_per_s(c.same_modes.full[1].rate()).c_str(), keys_ratio,
                verdict(keys_ratio >= 0.85));
    std::printf("| keyboard to device: nothing lost, nothing echoed on the screen | %s lost, %zu echoed | %s |\n",
                all_arrived(ours, 1) ? "0" : "some", returned(ours, 1),
                verdict(all_arrived(ours, 1) && returned(ours, 1) == 0));
}

void print_tool_targets(const compared& c, const modem_tool_figures& tool, const modem_tool_figures& static_tool)
{
    const long ours_kb = largest_process_kb(c.ours);
    const long static_kb = largest_process_kb(c.ours_static);
    // The median alone decides; the worst time is printed for information. The test for 0 or more
    // keeps an unmeasured median, which is -1, from passing as under 1 ms.
    std::printf("| cellctl3 adds under 1 ms to the reply (tmpfs) | median %.3f ms, worst %.3f ms | %s |\n",
                tool.median_ms, tool.worst_ms, verdict(tool.median_ms >= 0 && tool.median_ms < 1));
    // VmHWM is in kB, so 1 MiB is 1024, and exactly 1024 is already a miss.
    std::printf("| under 1 MiB peak resident memory per process, dynamic build | varo_linkterm %ld kB, cellctl3 %ld kB "
                "| %s |\n",
                ours_kb, tool.peak_kb, verdict(ours_kb < 1024 && tool.peak_kb < 1024));
    std::printf("| under 1 MiB peak resident memory per process, static build | varo_linkterm %ld kB, cellctl3 %ld kB "
                "| %s |\n",
                static_kb, static_tool.peak_kb, verdict(static_kb < 1024 && static_tool.peak_kb < 1024));
}

void print_line_rate(const figures& ours)
{
    // A line rate counts as kept up with only if both directions reach it, so the slower one
    // decides.
    const double slowest = std::min(ours.full[0].rate(), ours.full[1].rate());
    const char* highest = "below 9600";
    // Speeds are in bytes/s, a tenth of the bit rate, as 8N1 sends ten bits per byte. The list
    // must stay ascending because the last match wins: 50000 bytes/s passes 46080 but not 92160,
    // giving "460800".
    for (const auto& [speed, name] : std::initializer_list<std::pair<double, const char*>>{
             {960, "9600"}, {11520, "115200"}, {23040, "230400"}, {46080, "460800"}, {92160, "921600"}}) {
        highest = slowest >= speed ? name : highest;
    }
    std::printf("\nHighest listed line rate varo_linkterm keeps up with here, both ways at full speed: %s bit/s "
                "(%.1f kB/s at the slower direction).\n",
                highest, slowest / 1000);
}

}  // namespace

// A kB is 1000 bytes here, not 1024: 11520 bytes/s becomes "11.5".
std::string kb_per_s(double bytes_per_s)
{
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", bytes_per_s / 1000);
    return text.data();
}

// Clamped so that more intact bytes than sent give 0: 100 sent and 120 intact is no loss.
std::string lost(const transfer& t)
{
    return std::to_string(t.sent - std::min(t.sent, t.intact));
}

// Divides by the bytes that arrived intact, so losses make a program look dearer. For example,
// 0.05 s for 524288 intact bytes is 0.10 s per MiB; with none intact the result is -1, shown as
// "n/a" in the table.
double cpu_per_mib(const transfer& t)
{
    return t.intact > 0 ? t.cpu / (static_cast<double>(t.intact) / mib) : -1;
}

// CPU time over elapsed time: 0.03 s within 3 s is 1 %. A transfer without a duration gives -1.
double share(const transfer& t)
{
    return t.seconds > 0 ? 100.0 * t.cpu / t.seconds : -1;
}

void print_table(const std::vector<figures>& all)
{
    const figures& ours = named(all, ours_name);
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
            print_row(f, ours, i);
        }
    }
    // Printed once, after both directions, because the peaks are read after the transfers of both
    // ways.
    print_memory(all);
}

void print_targets(const std::vector<figures>& all, const modem_tool_figures& tool,
                   const modem_tool_figures& static_tool)
{
    // Looked up before anything is printed, so a missing name exits without leaving a half-written
    // target table.
    const compared c = compared_programs(all);
    std::printf("\n### targets\n\n| target | measured | |\n|---|---|---|\n");
    print_screen_targets(c);
    print_keyboard_targets(c);
    print_tool_targets(c, tool, static_tool);
    print_line_rate(c.ours);
}
