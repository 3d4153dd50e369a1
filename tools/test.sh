#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole suite: plainly (the
# benchmarks are built there too, so that they keep compiling), under
# AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes the modem
# tool's reply framing for a minute, then builds for the boards (armhf,
# arm64) and runs the suite there under qemu-user, checking what ships:
# run-time dependencies, size budget, packages.
#   tools/test.sh            everything
#   tools/test.sh plain      the plain build only
#   tools/test.sh --repeat N [--load]
#                            the native suites (plain and sanitizer builds)
#                            N times in a row, stopping at the first failure
#                            with its output; --load keeps every CPU busy
#                            meanwhile, as a board's other work would
# The board builds need Debian's cross compilers, qemu-user and its
# binfmt_misc registration (.ci/run installs and registers them). Where
# they are missing they are skipped with a notice, unless
# VARO_REQUIRE_BOARD_BUILDS=1, which makes that a failure.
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

# Why each skipped test did not run, from the suite's log.
print_skip_reasons() {
  awk '/Testing: / { name = $NF } /: Skipped$/ { getline reason; print "   skipped " name ": " reason }' \
    "$1/Testing/Temporary/LastTest.log"
}

board_tools_present() {
  local triple=$1 qemu=$2
  command -v "$triple-g++" >/dev/null && command -v "qemu-$qemu" >/dev/null &&
    [[ -e /proc/sys/fs/binfmt_misc/qemu-$qemu ]]
}

run_board_suite() {
  local triple=$1 qemu=$2 architecture=$3
  local dir=build-$architecture
  if ! board_tools_present "$triple" "$qemu"; then
    echo "== board build $architecture skipped: needs g++-$triple, qemu-user and binfmt_misc registration of qemu-$qemu (see .ci/run)"
    [[ ${VARO_REQUIRE_BOARD_BUILDS:-0} != 1 ]]
    return
  fi
  QEMU_LD_PREFIX=/usr/$triple run_suite "$dir" --toolchain "cmake/toolchain-$triple.cmake"
  print_skip_reasons "$dir"
  tools/board/check_build.sh "$dir" "$architecture" "${budget[$architecture]}"
}

# Stripped size budgets. The read-only relocations of a hardened build end
# on a 4 KiB page boundary, and where the code ends past the matching
# offset in the file, the linker pads the file by up to a page: a program
# grows a page at a time.
declare -A budget=([armhf]=28672 [arm64]=36864)

# Every CPU busy until the script ends.
load_cpus() {
  local i
  for ((i = 0; i < jobs; i++)); do
    (while :; do :; done) &
  done
  trap 'kill $(jobs -p) 2>/dev/null' EXIT
}

repeat_suites() {
  local runs=$1 load=$2 run dir
  for dir in build build-sanitize; do
    local options=()
    [[ $dir == build-sanitize ]] && options=(-DVARO_SANITIZE=ON)
    cmake -S . -B "$dir" -DVARO_WERROR=ON -DVARO_BUILD_TESTS=ON "${options[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
  done
  [[ $load == --load ]] && load_cpus
  for ((run = 1; run <= runs; run++)); do
    for dir in build build-sanitize; do
      if ! ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure >"$dir/repeat.log" 2>&1; then
        grep -v '^ *[0-9]*/[0-9]* Test *#.* Passed' "$dir/repeat.log"
        echo "== run $run of $runs failed in $dir${load:+ ($load)}"
        exit 1
      fi
    done
    echo "== run $run of $runs passed${load:+ ($load)}"
  done
}

if [[ ${1:-} == --repeat ]]; then
  [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "usage: tools/test.sh --repeat N [--load]" >&2; exit 2; }
  repeat_suites "$2" "${3:-}"
  exit 0
fi

run_suite build -DVARO_BUILD_BENCH=ON
tools/board/check_build.sh build amd64 36864
if [[ ${1:-all} == plain ]]; then
  exit 0
fi
run_suite build-sanitize -DVARO_SANITIZE=ON
echo "== fuzzing the reply framing"
tools/fuzz.sh 60
run_board_suite arm-linux-gnueabihf arm armhf
run_board_suite aarch64-linux-gnu aarch64 arm64
if board_tools_present arm-linux-gnueabihf arm; then
  echo "== static armhf build"
  cmake -S . -B build-armhf-static --toolchain cmake/toolchain-arm-linux-gnueabihf.cmake \
    -DVARO_WERROR=ON -DVARO_BUILD_TESTS=OFF -DVARO_STATIC=ON >/dev/null
  cmake --build build-armhf-static -j "$jobs" >/dev/null
  tools/board/check_build.sh build-armhf-static armhf
fi
