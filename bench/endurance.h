// Endurance (relay_bench --long): what a long session does to the programs.
//
//   long_terminal_run(bytes)   varo_linkterm relays `bytes` each way at full
//                              speed; its processes' descriptors and
//                              resident memory at start and end
//   long_modem_run(n)          n modem tool exchanges in a row against
//                              modem_sim: wrong replies, temporary files left
#pragma once

#include <cstddef>

void long_terminal_run(std::size_t bytes_each_way);
void long_modem_run(int exchanges);
