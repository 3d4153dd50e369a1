# The helpers every script on the board shares (busybox sh): the board's
# settings (board.conf, written by tools/board.sh) and the bounded waits.
# Every wait on the board has a limit, so that a device or a program that
# never answers fails a check instead of holding the board. gadgets.sh
# sources this; /init, the suite and the benchmarks get it through there.
. /board/board.conf

# within SECONDS COMMAND...: until COMMAND succeeds, asking every 20 ms
# (often enough for a person, seldom enough not to slow what is measured);
# fails once SECONDS have passed.
within() {
  limit=$(($1 * 50))
  shift
  until "$@"; do
    limit=$((limit - 1))
    [ $limit -gt 0 ] || return 1
    usleep 20000
  done
}

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

holds_size() { [ "$(size_of "$1")" -ge "$2" ]; }
holds_text() { grep -q "$2" "$1" 2>/dev/null; }
# Ended, reaped or not.
has_ended() { ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null)" = Z ]; }

# wait_size FILE SIZE SECONDS: until FILE holds SIZE bytes at least.
wait_size() { within "$3" holds_size "$1" "$2"; }
# wait_text FILE TEXT SECONDS
wait_text() { within "$3" holds_text "$1" "$2"; }
# wait_gone PID SECONDS: until the process has ended.
wait_gone() { within "$2" has_ended "$1"; }

# Processes that hold FILE open, by id.
holders() {
  target=$(readlink -f "$1")
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$target" ] && { pid=${fd#/proc/}; echo "${pid%%/*}"; }
  done | sort -u | tr '\n' ' '
}
is_held() { [ -n "$(holders "$1")" ]; }
