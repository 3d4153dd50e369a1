# The harness of the board's suite and benchmarks (busybox sh, on the
# board): the host's services, checks and their count, the ports as after
# boot, terminal sessions, the gadgets' device ends and usbmon, so that the
# suite and the benchmarks drive the programs the same way.
#
# The host plays the devices on the adapters' far ends. A script asks it
# for something with a line "@@host WORDS" on the console and reads its
# answer, a line "@@reply WORDS", from the console:
#   mark                  forget what the device adapter's far end has heard
#   send KIND COUNT       the device sends data (data.sh) and the host
#                         answers when all of it is written
#   heard                 "COUNT MD5" of what the device heard since the mark
#   wait_heard COUNT S    the same, once COUNT bytes arrived or S seconds passed
#   heard_at COUNT S      "MS HEARD": the clock when COUNT bytes had arrived
#   unplug                pull the device adapter (QMP device_del)
#   clock                 the host's clock, milliseconds
set -u
. /board/gadgets.sh
. /board/data.sh
PATH=/usr/bin:/bin
passed=0
failed=0
device=/dev/ttyUSB0
modem_port=/dev/ttyUSB2

# The settings of PORT (stty -g); every use of the port from here on is
# bounded in time.
settings_of() { timeout 10 stty -F "$1" -g; }

# The modem simulator /init started on the modem's command port.
modem_pid=$(pidof modem_sim)
boot_settings=$(settings_of $device)
modem_boot_settings=$(settings_of $modem_port)

host() {
  echo "@@host $*"
  reply=
  IFS= read -r reply || true
  reply=${reply#@@reply }
}

pass() {
  passed=$((passed + 1))
  echo "ok   $1"
}

# fail NAME DETAIL...
fail() {
  failed=$((failed + 1))
  name=$1
  shift
  echo "FAIL $name: $*"
}

# check NAME EXPECTED ACTUAL: passes when the two are the same.
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected [$2], got [$3]"; fi
}

summary() {
  echo "$passed passed, $failed failed"
}

# reset_port PORT SETTINGS: the port as it was after boot, before each
# check. (busybox stty compares the whole record it set, speed fields
# included, and complains where the C library keeps them apart from the
# flags; what counts is what the port holds afterwards.)
reset_port() {
  timeout 10 stty -F "$1" "$2" 2>/dev/null
  if [ "$(settings_of "$1")" != "$2" ]; then
    echo "board: cannot put $1 back to its settings after boot"
    return 1
  fi
}

# opened_settings PORT SPEED [STTY_SETTING...]: the settings the programs
# leave on a port found in its settings after boot: those, with the speed
# they open it at and RTS/CTS (and what else is named).
opened_settings() {
  port=$1
  shift
  timeout 10 stty -F "$port" "$@" crtscts 2>/dev/null
  settings_of "$port"
}

# modem_mark: forget the modem's log of command lines (the simulator's on
# the modem's command port); modem_heard: the log since the mark, as hex,
# once what the port sent back has had time to arrive.
modem_mark() { modem_log_mark=$(size_of /tmp/modem.log); }
modem_heard() {
  usleep 500000
  tail -c +$((modem_log_mark + 1)) /tmp/modem.log 2>/dev/null | od -An -v -tx1 | tr -d ' \n'
}

# The device's end of a gadget's port (gadgets.sh), played here:
#   end_record PORT    records what the device hears in /tmp/heard, its
#                      side raw with echo off, held open (the ACM device's
#                      closing would hang the port up) until end_stop
#   end_send PORT FILE the device sends FILE's bytes (bounded in time)
end_record() {
  rm -f /tmp/heard
  side=$(device_side "$1")
  (stty raw -echo && exec cat) < "$side" > /tmp/heard &
  end_pid=$!
  within 5 is_held "$side"
  usleep 100000
}
end_send() { timeout 120 cat "$2" > "$(device_side "$1")"; }
end_stop() {
  kill $end_pid 2>/dev/null
  wait $end_pid 2>/dev/null
}

# repeat FILE TIMES: FILE's bytes TIMES times over.
repeat() {
  i=0
  while [ $i -lt "$2" ]; do
    cat "$1"
    i=$((i + 1))
  done
}

# A terminal session on the device port: keys from the fifo /tmp/keys
# (held open on descriptor 7, opened first for reading and writing, which
# never waits), screen into /tmp/screen. Sets term_pid and screen_start,
# the screen's size once the program is ready.
start_term() {
  rm -f /tmp/keys /tmp/screen
  mkfifo /tmp/keys
  exec 7<> /tmp/keys
  "$@" < /tmp/keys > /tmp/screen 2>&1 7>&- &
  term_pid=$!
}

# type_keys FILE: the keyboard types FILE's bytes (bounded: a program that stops
# reading does not hold the script).
type_keys() { timeout 120 cat "$1" >&7; }

# section TEXT: where the suite is, in its output.
section() { echo "-- $*"; }

start_linkterm() {
  start_term varo_linkterm "$@"
  wait_text /tmp/screen "set baud rate OK" 10 || return 1
  # The keyboard process is in its read and the relay process waits on the
  # port; what the screen holds now is the opening lines.
  usleep 300000
  screen_start=$(size_of /tmp/screen)
}

# reap_within PID SECONDS: waits for the process to end and reaps it,
# setting reaped to its exit status; one still running after SECONDS is
# killed, so that none outlives its check, and reaped is "timeout" (fails).
reap_within() {
  if wait_gone "$1" "$2"; then
    wait "$1"
    reaped=$?
  else
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    reaped=timeout
    return 1
  fi
}

# stop_term KEYS SECONDS: types KEYS (the escape code), closes the
# keyboard and waits for the program's end; sets term_status.
stop_term() {
  timeout 5 printf '%s' "$1" >&7
  exec 7>&-
  reap_within $term_pid "$2"
  term_status=$reaped
}

# end_by_sigterm PREFIX: sends the terminal SIGTERM, which must end it
# (status 143) within 5 s, and closes the keyboard; the check's name starts
# with PREFIX.
end_by_sigterm() {
  kill -TERM $term_pid
  if reap_within $term_pid 5; then
    check "${1}SIGTERM ends the program" 143 $reaped
  else
    fail "${1}SIGTERM ends the program" "still running after 5 s"
  fi
  exec 7>&-
}

# screen_after_start COUNT: the screen's first COUNT bytes after the
# opening lines.
screen_after_start() {
  tail -c +$((screen_start + 1)) /tmp/screen | head -c "$1"
}

hex() { od -An -v -tx1 | tr -s ' \n' '  '; }

# The USB device (its sysfs directory) that serves the serial port PORT.
usb_device_of() {
  usb_device=$(readlink -f "/sys/class/tty/${1#/dev/}/device")
  while [ ! -e "$usb_device/devnum" ]; do usb_device=${usb_device%/*}; done
  echo "$usb_device"
}
# start_usbmon PORT: usbmon's text record of the bus of PORT's USB device;
# count_control PORT FILE: control transfers submitted to that device.
start_usbmon() {
  cat "/sys/kernel/debug/usb/usbmon/$(cat "$(usb_device_of "$1")/busnum")u" > /tmp/usbmon &
  usbmon_pid=$!
  usleep 100000
}
stop_usbmon() {
  usleep 100000
  kill $usbmon_pid
  wait $usbmon_pid 2>/dev/null
}
count_control() {
  usb_device=$(usb_device_of "$1")
  grep -c " S C[io]:$(cat "$usb_device/busnum"):$(printf '%03d' "$(cat "$usb_device/devnum")"):0 " "$2" || true
}
