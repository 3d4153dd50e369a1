#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole suite: plainly (the
# benchmarks are built there too, so that they keep compiling), then under
# AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes the modem
# tool's reply framing for a minute.
#   tools/test.sh            everything (build/, build-sanitize/, build-fuzz/)
#   tools/test.sh plain      the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  echo "== suite in $dir"
  cmake -S . -B "$dir" -DVARO_WERROR=ON -DVARO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_suite build -DVARO_BUILD_BENCH=ON
if [[ ${1:-all} == plain ]]; then
  exit 0
fi
run_suite build-sanitize -DVARO_SANITIZE=ON
echo "== fuzzing the reply framing"
tools/fuzz.sh 60
