// What the comparison found, as markdown tables and verdict lines. Every
// comparison names the program it compares with, and finds it by that name
// (named.h): reordering or growing the list of programs cannot make a
// verdict compare with another program.
//
//   figures                    one program's measures
//   print_table(all)           both directions, then peak resident memory
//   print_targets(all, ...)    the verdicts against the targets
//   kb_per_s, lost, ...        the formatting the tables share
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "modem_timing.h"
#include "number_text.h"
#include "transfers.h"

// The names the verdicts look the programs up by.
inline constexpr const char* ours_name = "varo_linkterm";
inline constexpr const char* ours_static_name = "varo_linkterm (static)";
inline constexpr const char* picocom_name = "picocom";
inline constexpr const char* same_modes_name = "raw relay in varo_linkterm's modes";
inline constexpr const char* limit_name = "raw relay (limit)";

struct figures {
    std::string name;
    bool installed = true;
    std::array<transfer, 2> full{};              // to screen, to device: the run of median rate
    std::array<std::size_t, 2> full_lost{};      // over all full-speed runs
    std::array<std::size_t, 2> full_returned{};  // over all full-speed runs
    std::array<transfer, 2> paced_low{};         // 115200
    std::array<transfer, 2> paced_high{};        // 921600
    std::array<double, 2> calls{-1, -1};         // per byte
    std::vector<long> peak_kb;                   // per process
    bool ran = false;
};

[[nodiscard]] std::string kb_per_s(double bytes_per_s);
[[nodiscard]] std::string lost(const transfer& t);
[[nodiscard]] double cpu_per_mib(const transfer& t);
[[nodiscard]] double share(const transfer& t);  // % of a core

void print_table(const std::vector<figures>& all);
void print_targets(const std::vector<figures>& all, const modem_tool_figures& tool,
                   const modem_tool_figures& static_tool);
