# The board suite (busybox sh, on the board; /init runs it in test mode).
# The programs on the real USB serial driver, the host playing the serial
# device and the modem on the adapters' far ends. One line per check,
# "N passed, N failed" last.
. /board/lib.sh

# GoogleTest cases that need a kernel: every case runs here, none skips.
gtest() {
  name=$1
  log=/tmp/$name.log
  timeout 600 "$VARO_BUILD/tests/$name" > $log 2>&1
  status=$?
  grep -a '^\[       OK \]' $log | while read -r _ _ _ case_name _; do echo "ok   $name $case_name"; done
  ok=$(grep -ac '^\[       OK \]' $log)
  bad=$(grep -a -E '^\[  (FAILED|SKIPPED) +\] [A-Za-z0-9_]+\.[A-Za-z0-9_]+ \(' $log | wc -l)
  passed=$((passed + ok))
  if [ "$bad" -gt 0 ] || [ $status -ne 0 ] || [ "$ok" -eq 0 ]; then
    sed -n '/^\[ RUN /!p' $log | grep -av '^\[       OK \]'
    grep -a -E '^\[  (FAILED|SKIPPED) +\] [A-Za-z0-9_]+\.[A-Za-z0-9_]+ \(' $log |
      while read -r _ _ _ case_name _; do echo "FAIL $name $case_name"; done
    failed=$((failed + (bad > 0 ? bad : 1)))
  fi
}
section "GoogleTest suites on the board's kernel"
for name in util_test linkterm_test cellctl3_test; do
  gtest $name
done

# Every speed of the table lands on the FTDI port, with RTS/CTS.
section "speeds on the FTDI port"
for speed in 9600 19200 38400 57600 115200 230400 460800 921600; do
  reset_port $device "$boot_settings"
  if start_linkterm $device $speed; then
    settings=$(timeout 10 stty -F $device -a 2>/dev/null)
    stop_term % 5
    set -- $settings
    check "speed $speed set on $device" "speed $speed baud; crtscts" "$1 $2 $3 $(echo "$settings" | grep -o -- '-*crtscts')"
  else
    fail "speed $speed set on $device" "no start: $(cat /tmp/screen)"
    stop_term % 5
  fi
done

# What the programs leave on the ports: their settings after boot, but for
# the speed (115200) and RTS/CTS, which the programs set on opening.
section "floods through varo_linkterm"
device_opened=$(opened_settings $device 115200)
modem_opened=$(opened_settings $modem_port 115200)

# A flood each way through the terminal: every byte arrives as the port
# passes it (its output processing after boot turns a typed LF into CR LF),
# nothing goes back to the device, no settings change (no USB control
# transfer) while relaying, and '%' leaves the port's settings as opened.
lines=230 # 16100 bytes
make_data lines $lines > /tmp/data
make_data lines_on_wire $lines > /tmp/wire
count=$(size_of /tmp/data)
reset_port $device "$boot_settings"
if start_linkterm $device; then
  host mark
  start_usbmon
  host send lines $lines
  wait_size /tmp/screen $((screen_start + count)) 120
  stop_usbmon
  check "flood device to screen: every byte arrives" "$(md5sum < /tmp/data)" "$(screen_after_start $count | md5sum)"
  host heard
  check "flood device to screen: nothing goes back to the device" "0 $(md5sum < /dev/null | cut -d' ' -f1)" "$reply"
  check "flood device to screen: no control transfer while relaying" 0 "$(count_control /tmp/usbmon)"

  host mark
  start_usbmon
  type_keys /tmp/data
  host wait_heard $(size_of /tmp/wire) 120
  stop_usbmon
  check "flood keys to device: every byte arrives as typed" "$(size_of /tmp/wire) $(md5sum < /tmp/wire | cut -d' ' -f1)" "$reply"
  check "flood keys to device: no control transfer while relaying" 0 "$(count_control /tmp/usbmon)"
  stop_term % 5
  check "flood: '%' ends the program" 0 "$term_status"
  check "flood: '%' leaves the port's settings as opened" "$device_opened" "$(settings_of $device)"
else
  fail "flood" "no start: $(cat /tmp/screen)"
  stop_term % 5
fi

# Every byte value each way: the keys (all but the escape code) reach the
# device as typed, the device's bytes reach the screen as sent, but for
# XON and XOFF, which the port's flow control after boot (ixon) takes.
section "every byte value"
make_data keys 255 > /tmp/keys_data
make_data keys_on_wire 255 > /tmp/keys_wire
make_data bytes 256 > /tmp/bytes_data
tr -d '\021\023' < /tmp/bytes_data > /tmp/bytes_shown
reset_port $device "$boot_settings"
if start_linkterm $device; then
  host mark
  type_keys /tmp/keys_data
  host wait_heard 256 10
  check "every key value reaches the device" "256 $(md5sum < /tmp/keys_wire | cut -d' ' -f1)" "$reply"
  host send bytes 256
  wait_size /tmp/screen $((screen_start + 254)) 10
  usleep 200000
  check "every byte value reaches the screen" "$(hex < /tmp/bytes_shown)" "$(screen_after_start 300 | hex)"
  stop_term % 5
else
  fail "every byte value" "no start: $(cat /tmp/screen)"
  stop_term % 5
fi

section "SIGTERM"
# SIGTERM: the program ends, nobody holds the port, its settings are as
# opened.
reset_port $device "$boot_settings"
if start_linkterm $device; then
  kill -TERM $term_pid
  if wait_gone $term_pid 5; then
    wait $term_pid
    check "SIGTERM ends the program" 143 $?
  else
    fail "SIGTERM ends the program" "still running after 5 s"
  fi
  exec 7>&-
  usleep 200000
  check "SIGTERM: no process holds the port" "" "$(holders $device)"
  check "SIGTERM: no process of the program left" "" "$(pidof varo_linkterm)"
  check "SIGTERM: the port's settings as opened" "$device_opened" "$(settings_of $device)"
else
  fail "SIGTERM" "no start: $(cat /tmp/screen)"
  stop_term % 5
fi

# The modem tool against the simulated modem on /dev/ttyUSB2: the modem
# hears the command line and nothing else, the reply line lands in the
# reply file, the port's settings are as opened afterwards (echo back on).
section "cellctl3 against the modem"
for exchange in "AT+CSQ|+CSQ: 20,99" "AT+CGSN|356938035643809" "AT+NOSUCH|ERROR"; do
  command=${exchange%%|*}
  answer=${exchange#*|}
  rm -f /tmp/ttyUSB3
  reset_port $modem_port "$modem_boot_settings"
  host modem_mark
  cellctl3 90 "$command" > /tmp/cellctl3.out 2>&1
  status=$?
  check "cellctl3 90 $command: status" 0 $status
  check "cellctl3 90 $command: reply file" "$(printf '%s\n' "$answer" | hex)" "$(hex < /tmp/ttyUSB3)"
  host modem_log
  check "cellctl3 90 $command: the modem hears the command line only" "$(printf '%s\n' "$command" | od -An -v -tx1 | tr -d ' \n')" "$reply"
  check "cellctl3 90 $command: the port's settings as opened" "$modem_opened" "$(settings_of $modem_port)"
done

section "unplug"
# The adapter pulled in the middle of a session: the program ends at once,
# leaving no process. Last, as the device is gone afterwards.
reset_port $device "$boot_settings"
if start_linkterm $device; then
  host unplug
  unplugged_at=${reply%% *}
  if wait_gone $term_pid 5; then
    host clock
    wait $term_pid
    status=$?
    echo "     unplug to exit: $((reply - unplugged_at)) ms (host's clock, console round trip included); status $status"
    pass "unplug ends the program"
  else
    fail "unplug ends the program" "still running 5 s after the unplug"
    kill -9 $term_pid
  fi
  exec 7>&-
  usleep 200000
  check "unplug: no process of the program left" "" "$(pidof varo_linkterm)"
else
  fail "unplug" "no start: $(cat /tmp/screen)"
  stop_term % 5
fi

summary
