#!/usr/bin/env bash
# Fuzzes the modem tool's reply framing against its model for a bounded
# time (default 60 s), starting from the committed seed corpus. Needs clang
# with its fuzzer runtime (Debian: clang, libclang-rt-14-dev).
#   tools/fuzz.sh [SECONDS]
# New inputs go to build-fuzz/corpus; a failing input is saved in
# build-fuzz/ as crash-*. Copy a new input worth keeping to
# tests/fuzz/corpus/, where every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CXX=${CXX:-clang++} cmake -S . -B build-fuzz -DVARO_BUILD_TESTS=OFF -DVARO_BUILD_FUZZ=ON -DVARO_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target reply_framing_fuzz
mkdir -p build-fuzz/corpus
cd build-fuzz
if ! bin/reply_framing_fuzz -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
     corpus ../tests/fuzz/corpus >fuzz.log 2>&1; then
  tail -n 40 fuzz.log
  echo "fuzz: the reply framing failed; the input is in build-fuzz/crash-*" >&2
  exit 1
fi
grep -E '^(Done|stat::peak_rss_mb)' fuzz.log
