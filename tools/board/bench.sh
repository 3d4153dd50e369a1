# The board benchmarks (busybox sh, on the emulated board; tools/board.sh
# bench boots it and plays the device). varo_linkterm and busybox microcom
# on the same USB serial ports in one boot (ftdi_sio and QEMU's FTDI
# adapter, the host playing the device; cdc_acm and option, the gadgets'
# device sides played on the board), each way: the device floods the
# screen, the keyboard floods the device.
# Reports the rate (the host's clock at both ends, console round trips
# included), the USB control transfers submitted to the adapter per relayed
# byte (usbmon), bytes lost, and our rate over microcom's.
. /board/harness.sh

# start_program PROGRAM PORT: varo_linkterm or microcom on PORT at 115200,
# ready for the flood; sets escape, the keys that end it.
start_program() {
  if [ "$1" = varo_linkterm ]; then
    start_linkterm "$2" 115200 || { echo "board bench: varo_linkterm did not start on $2"; return 1; }
    escape=%
  else
    start_term microcom -s 115200 "$2"
    within 5 is_held "$2"
    usleep 300000
    screen_start=$(size_of /tmp/screen)
    escape=$(printf '\030')
  fi
}

# on_wire PROGRAM: the bytes the device hears for the count typed. The
# terminal keeps the port's output processing after boot (a typed LF goes
# out as CR LF, one a line of 70 bytes); microcom makes the line raw.
on_wire() {
  if [ "$1" = varo_linkterm ]; then echo $((count + count / 70)); else echo $count; fi
}

# figures PORT: from count, t0, t1, lost and the usbmon record of PORT,
# sets ms, rate (bytes/s), per_byte (control transfers per byte, two
# decimals), and lost no lower than 0.
figures() {
  controls=$(count_control "$1" /tmp/usbmon)
  ms=$((t1 - t0))
  [ $ms -gt 0 ] || ms=1
  rate=$((count * 1000 / ms))
  per_byte=$(awk -v c="$controls" -v n="$count" 'BEGIN { printf "%.2f", c / n }')
  [ $lost -ge 0 ] || lost=0
}

# measure PROGRAM DIRECTION LINES: one flood through the FTDI adapter; sets
# rate (bytes/s), per_byte (control transfers per byte, two decimals), lost
# (bytes).
measure() {
  program=$1 direction=$2
  make_data lines "$3" > /tmp/data
  count=$(size_of /tmp/data)
  reset_port $device "$boot_settings"
  start_program "$program" $device || return 1
  host mark
  start_usbmon $device
  host clock
  t0=$reply
  if [ "$direction" = to_screen ]; then
    host send lines "$3"
    wait_size /tmp/screen $((screen_start + count)) 600
    host clock
    t1=$reply
    got=$(screen_after_start "$count" | cmp -l - /tmp/data 2>/dev/null | wc -l)
    lost=$(( count - $(size_of /tmp/screen) + screen_start + got ))
  else
    wire=$(on_wire "$program")
    type_keys /tmp/data
    host heard_at "$wire" 600
    t1=${reply%% *}
    lost=$((wire - ${reply#* }))
  fi
  stop_usbmon
  stop_term "$escape" 5
  figures $device
}

# The same on a gadget's port, the device played on the board: the ACM
# device and a port of the modem (option). Timed on the board's clock (its
# uptime, to 10 ms).
board_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# settled FILE SIZE: FILE holds SIZE bytes, or has not grown for 2 s (the
# time then counts to its last growth): what has not come by then is lost
# (option does not throttle: what its reader does not take in time is
# dropped). Bounded at 600 s.
grown_or_full() {
  now=$(size_of "$1")
  [ "$now" -ge "$2" ] && return 0
  if [ "$now" != "$last_size" ]; then
    last_size=$now
    still=0
    return 1
  fi
  still=$((still + 1))
  [ $still -ge 100 ]
}
settled() {
  last_size=-1
  still=0
  within 600 grown_or_full "$1" "$2"
}

# measure_gadget PROGRAM DIRECTION LINES PORT: as measure.
measure_gadget() {
  program=$1 direction=$2 port=$4
  make_data lines "$3" > /tmp/data
  count=$(size_of /tmp/data)
  found=$(settings_of "$port")
  end_record "$port"
  start_program "$program" "$port" || { end_stop; return 1; }
  start_usbmon "$port"
  t0=$(board_ms)
  if [ "$direction" = to_screen ]; then
    end_send "$port" /tmp/data
    settled /tmp/screen $((screen_start + count))
    t1=$(board_ms)
    [ "$(size_of /tmp/screen)" -ge $((screen_start + count)) ] || t1=$((t1 - 2000))
    got=$(screen_after_start "$count" | cmp -l - /tmp/data 2>/dev/null | wc -l)
    lost=$((count - $(size_of /tmp/screen) + screen_start + got))
  else
    wire=$(on_wire "$program")
    type_keys /tmp/data
    settled /tmp/heard "$wire"
    t1=$(board_ms)
    [ "$(size_of /tmp/heard)" -ge "$wire" ] || t1=$((t1 - 2000))
    lost=$((wire - $(size_of /tmp/heard)))
  fi
  stop_usbmon
  stop_term "$escape" 5
  end_stop
  reset_port "$port" "$found"
  figures "$port"
}

# run MEASURE PROGRAM DIRECTION [PORT]: a flood of 230 lines (16100 bytes),
# 16 times as many while that takes under two seconds (up to 4 MiB); prints
# a row, sets rate.
run() {
  how=$1 program=$2 direction=$3 port=${4:-$device}
  lines=230
  $how "$program" "$direction" $lines "$port" || return 1
  while [ $ms -lt 2000 ] && [ $lines -lt 58880 ]; do
    lines=$((lines * 16))
    $how "$program" "$direction" $lines "$port" || return 1
  done
  printf '| %s | %s | %s | %d | %d | %d.%d | %s | %d |\n' "$port" "$program" "$direction" "$count" "$ms" \
    $((rate / 1000)) $((rate % 1000 / 100)) "$per_byte" "$lost"
}

echo "board bench: relay through USB serial ports at 115200 (neither QEMU's FTDI emulation nor the gadgets pace the line)"
echo "| port | program | direction | bytes | ms | kB/s | USB control transfers per byte | lost |"
echo "|---|---|---|---|---|---|---|---|"
ratios=
for target in "measure $device" "measure_gadget /dev/ttyACM0" "measure_gadget /dev/ttyUSB3"; do
  set -- $target
  for direction in to_screen to_device; do
    run "$1" varo_linkterm $direction "$2"
    ours=$rate
    run "$1" microcom $direction "$2"
    theirs=$rate
    ratios="$ratios
$2 $direction $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", b ? a / b : 0 }')"
  done
done
echo "varo_linkterm / microcom, rate:$ratios"
echo "board bench: done"
