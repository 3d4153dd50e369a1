#!/usr/bin/env bash
# The board suite on every kernel, armhf and arm64, one board after another
# (tools/board.sh test all; the kernels as words, in the order given), each
# board's output in build-board/ARCH/KERNEL/test.log, and last a table of
# them: the kernel each booted, what its suite passed and failed, how long
# the board ran (boot to power-off) and how long with preparing what was
# missing (downloads, builds); then "N passed, N failed" over
# all boards. Exit status 1 when any board failed a check or did not
# finish.
#   tools/board/test_all.sh KERNEL...
set -uo pipefail
cd "$(dirname "$0")/../.."
rows=()
passed=0
failed=0
started=$SECONDS
for kernel in "$@"; do
  for arch in armhf arm64; do
    log=build-board/$arch/$kernel/test.log
    mkdir -p "$(dirname "$log")"
    echo "== board suite: $kernel $arch"
    board_started=$SECONDS
    tools/board.sh test "$arch" "$kernel" 2>&1 | tee "$log"
    seconds=$((SECONDS - board_started))
    release=$(sed -n 's/^board: kernel \([^,]*\),.*/\1/p' "$log" | head -1)
    suite_seconds=$(sed -n 's/^board: test run took \([0-9]*\).*/\1/p' "$log" | head -1)
    read -r board_passed board_failed < <(awk '$2 == "passed," && $4 == "failed" { p = $1; f = $3 } END { print p + 0, f + 0 }' "$log")
    if ! grep -q '^[0-9]* passed, [0-9]* failed$' "$log"; then
      board_failed=$((board_failed + 1))
    fi
    passed=$((passed + board_passed))
    failed=$((failed + board_failed))
    rows+=("| $kernel | $arch | ${release:-(did not boot)} | $board_passed | $board_failed | ${suite_seconds:+$suite_seconds s} | $((seconds / 60)) min $((seconds % 60)) s |")
  done
done
echo
echo "| kernel | architecture | kernel release | passed | failed | board's run | with preparing |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "all boards: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
echo "$passed passed, $failed failed"
((failed == 0))
