#!/usr/bin/env bash
# Runs the benchmarks on this machine and prints their tables: the terminal
# against its peers and the ptys' limit, one byte's latency each way, the
# modem tool's reply time.
# Installs what it needs where it is missing (Debian packages; as root):
# the build tools, strace for the system call counts, and the peers
# picocom, busybox (microcom) and socat.
#   bench/run.sh            the comparison (a few minutes)
#   bench/run.sh --long     endurance: 64 MiB each way through the terminal,
#                           2,000 modem tool exchanges (about an hour)
#   bench/run.sh --quick    a smaller comparison, for a smoke test
set -euo pipefail
cd "$(dirname "$0")/.."

if ! tools/install_packages.sh g++ cmake make libgtest-dev libbenchmark-dev strace picocom busybox socat; then
  echo "bench: peers that are not installed are left out" >&2
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_BUILD_BENCH=ON -DVARO_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target relay_bench latency_bench getche_bench >/dev/null
echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
build-bench/bin/relay_bench "$@"
if [[ ${1:-} != --long ]]; then
  echo
  if [[ ${1:-} == --quick ]]; then
    build-bench/bin/latency_bench --rounds 300
  else
    build-bench/bin/latency_bench
  fi
  # The single-byte read alone, against the same read through the C
  # library's settings calls: the part of the cost that is ours to decide.
  echo
  echo "### one byte read from a pty (getche_bench, median of 5; CPU time of the reader)"
  echo
  echo "| read | bytes/s (CPU) | speed / straightforward read |"
  echo "|---|---|---|"
  build-bench/bin/getche_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | awk -F, '
      $1 ~ /_median"$/ { name = $1; gsub(/"|_median/, "", name); rate[name] = $6; order[++n] = name }
      END {
        for (i = 1; i <= n; ++i) {
          printf "| %s | %.0f | %.2f |\n", order[i], rate[order[i]], rate[order[i]] / rate["straightforward_getche_per_byte"]
        }
      }'
fi
