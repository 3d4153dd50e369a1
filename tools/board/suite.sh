# The board suite (busybox sh, on the board; /init runs it in test mode).
# The programs on the real USB serial driver, the host playing the serial
# device and the modem on the adapters' far ends. One line per check,
# "N passed, N failed" last. The same checks and expectations on every
# kernel the board takes (5.10, 6.1, 6.12, 6.12-rt; /init prints the one
# booted): none needs a kernel's own.
. /board/harness.sh

# no_start NAME: the terminal did not start; the check NAME fails with
# what the screen shows, and the session is ended.
no_start() {
  fail "$1" "no start: $(cat /tmp/screen)"
  stop_term % 5
}

# speed_and_flow PORT: "speed N baud; crtscts" (or -crtscts) as PORT reads.
speed_and_flow() {
  settings=$(timeout 10 stty -F "$1" -a 2>/dev/null)
  set -- $settings
  echo "$1 $2 $3 $(echo "$settings" | grep -o -- '-*crtscts')"
}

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
# The board's busybox has no flock applet: the README's lock idiom for
# overlapping scripts (flock(1)) is checked on the host.
export GTEST_FILTER=-Cellctl3Exchange.OverlappingScriptsReadTheirOwnReplyUnderOneLock
for name in util_test linkterm_test cellctl3_test; do
  gtest $name
done
unset GTEST_FILTER

# Every speed of the table lands on the FTDI port, with RTS/CTS.
section "speeds on the FTDI port"
for speed in 9600 19200 38400 57600 115200 230400 460800 921600; do
  reset_port $device "$boot_settings"
  if start_linkterm $device $speed; then
    flow=$(speed_and_flow $device)
    stop_term % 5
    check "speed $speed set on $device" "speed $speed baud; crtscts" "$flow"
  else
    no_start "speed $speed set on $device"
  fi
done

# What the programs leave on the ports: their settings after boot, but for
# the speed (115200) and RTS/CTS, which the programs set on opening.
section "floods through varo_linkterm"
device_handed_back=$(opened_settings $device 115200 -echo -echonl)
modem_opened=$(opened_settings $modem_port 115200)

# A flood each way through the terminal: every byte arrives as the port
# passes it (its output processing after boot turns a typed LF into CR LF),
# nothing goes back to the device, no settings change (no USB control
# transfer) while relaying, and '%' leaves the port's settings as opened
# but for echo, which stays off (a device still sending never gets its
# bytes back).
lines=230 # 16100 bytes
make_data lines $lines > /tmp/data
make_data lines_on_wire $lines > /tmp/wire
count=$(size_of /tmp/data)
reset_port $device "$boot_settings"
if start_linkterm $device; then
  host mark
  start_usbmon $device
  host send lines $lines
  wait_size /tmp/screen $((screen_start + count)) 120
  stop_usbmon
  check "flood device to screen: every byte arrives" "$(md5sum < /tmp/data)" "$(screen_after_start $count | md5sum)"
  host heard
  check "flood device to screen: nothing goes back to the device" "0 $(md5sum < /dev/null | cut -d' ' -f1)" "$reply"
  check "flood device to screen: no control transfer while relaying" 0 "$(count_control $device /tmp/usbmon)"

  host mark
  start_usbmon $device
  type_keys /tmp/data
  host wait_heard $(size_of /tmp/wire) 120
  stop_usbmon
  check "flood keys to device: every byte arrives as typed" "$(size_of /tmp/wire) $(md5sum < /tmp/wire | cut -d' ' -f1)" "$reply"
  check "flood keys to device: no control transfer while relaying" 0 "$(count_control $device /tmp/usbmon)"
  stop_term % 5
  check "flood: '%' ends the program" 0 "$term_status"
  check "flood: '%' leaves the port's settings as opened, echo off" "$device_handed_back" "$(settings_of $device)"
else
  no_start "flood"
fi

# Every byte value each way: the keys (all but the escape code) reach the
# device as typed, the device's bytes reach the screen as sent, XON and
# XOFF included: the terminal switches the port's XON/XOFF off.
section "every byte value"
make_data keys 255 > /tmp/keys_data
make_data keys_on_wire 255 > /tmp/keys_wire
make_data bytes 256 > /tmp/bytes_data
reset_port $device "$boot_settings"
if start_linkterm $device; then
  host mark
  type_keys /tmp/keys_data
  host wait_heard 256 10
  check "every key value reaches the device" "256 $(md5sum < /tmp/keys_wire | cut -d' ' -f1)" "$reply"
  host send bytes 256
  wait_size /tmp/screen $((screen_start + 254)) 10
  usleep 200000
  check "every byte value reaches the screen" "$(hex < /tmp/bytes_data)" "$(screen_after_start 300 | hex)"
  stop_term % 5
else
  no_start "every byte value"
fi

section "SIGTERM"
# SIGTERM: the program ends, nobody holds the port, its settings are as
# opened, echo off.
reset_port $device "$boot_settings"
if start_linkterm $device; then
  end_by_sigterm ""
  usleep 200000
  check "SIGTERM: no process holds the port" "" "$(holders $device)"
  check "SIGTERM: no process of the program left" "" "$(pidof varo_linkterm linkterm_relay)"
  check "SIGTERM: the port's settings as opened, echo off" "$device_handed_back" "$(settings_of $device)"
else
  no_start "SIGTERM"
fi

# The terminal on the gadgets' ports, the device played on the board: a
# flood each way with every byte value (0 lost, 0 back; the port's output
# processing after boot turns a typed LF into CR LF), then '%' or SIGTERM,
# which leave the port's settings as opened (echo off) and no process
# behind.
# gadget_rows PORT
gadget_rows() {
  port=$1
  found=$(settings_of $port)
  handed_back=$(opened_settings $port 115200 -echo -echonl)
  # 256 KiB to the screen; 8 KiB of keys, each its own USB transfer
  # (option sends every write of the terminal's keyboard process as one,
  # four at a time).
  repeat /tmp/bytes_data 1024 > /tmp/gadget_data
  repeat /tmp/keys_data 32 > /tmp/gadget_keys
  repeat /tmp/keys_wire 32 > /tmp/gadget_wire
  count=$(size_of /tmp/gadget_data)
  for ending in % TERM; do
    reset_port $port "$found"
    end_record $port
    if start_linkterm $port; then
      if [ $ending = % ]; then
        start_usbmon $port
        end_send $port /tmp/gadget_data
        wait_size /tmp/screen $((screen_start + count)) 120
        usleep 200000
        check "$port: flood device to screen: every byte value arrives" \
          "$count $(md5sum < /tmp/gadget_data)" "$(($(size_of /tmp/screen) - screen_start)) $(screen_after_start $count | md5sum)"
        check "$port: flood device to screen: nothing goes back to the device" 0 "$(size_of /tmp/heard)"
        type_keys /tmp/gadget_keys
        wait_size /tmp/heard "$(size_of /tmp/gadget_wire)" 120
        usleep 200000
        stop_usbmon
        check "$port: flood keys to device: every key value arrives as typed" \
          "$(size_of /tmp/gadget_wire) $(md5sum < /tmp/gadget_wire)" "$(size_of /tmp/heard) $(md5sum < /tmp/heard)"
        check "$port: floods: no control transfer while relaying" 0 "$(count_control $port /tmp/usbmon)"
        stop_term % 5
        check "$port: '%' ends the program" 0 "$term_status"
      else
        end_by_sigterm "$port: "
      fi
      usleep 200000
      check "$port: after $ending, no process holds the port" "" "$(holders $port)"
      check "$port: after $ending, no process of the program left" "" "$(pidof varo_linkterm linkterm_relay)"
      check "$port: after $ending, the port's settings as opened, echo off" "$handed_back" "$(settings_of $port)"
    else
      no_start "$port: $ending"
    fi
    end_stop
  done
  reset_port $port "$found"
}
section "the terminal on the ACM device"
gadget_rows /dev/ttyACM0
section "the terminal on a port of the modem (option)"
gadget_rows /dev/ttyUSB3

# option keeps its own speed and RTS/CTS: a change is accepted and undone.
# The terminal opens the port as usual and the port reads back 9600 and no
# RTS/CTS (the speed means nothing to a USB modem's port).
section "option keeps its own speed and flow control"
found=$(settings_of /dev/ttyUSB3)
end_record /dev/ttyUSB3
if start_linkterm /dev/ttyUSB3 921600; then
  check "option: the terminal runs at the port's own speed and flow control" \
    "speed 9600 baud; -crtscts" "$(speed_and_flow /dev/ttyUSB3)"
  stop_term % 5
  check "option: '%' ends the program" 0 "$term_status"
else
  no_start "option: the terminal runs at the port's own speed and flow control"
fi
end_stop
reset_port /dev/ttyUSB3 "$found"

# The modem tool against the simulated modem on /dev/ttyUSB2 (option): the
# modem hears the command line and nothing else, the reply line lands in
# the reply file, the port's settings are as opened afterwards, with echo
# left off.
# exchange COMMAND [keep]: cellctl3 90 COMMAND from the port's settings
# after boot (or as they are, with keep); sets status.
exchange() {
  rm -f /tmp/ttyUSB3
  [ "${2:-}" = keep ] || reset_port $modem_port "$modem_boot_settings"
  modem_mark
  cellctl3 90 "$1" > /tmp/cellctl3.out 2>&1
  status=$?
}
# exchange_rows NAME COMMAND REPLY
exchange_rows() {
  check "cellctl3 90 $2, $1: status" 0 $status
  check "cellctl3 90 $2, $1: reply file" "$(printf '%s\n' "$3" | hex)" "$(hex < /tmp/ttyUSB3)"
  check "cellctl3 90 $2, $1: the modem hears the command line only" "$(printf '%s\n' "$2" | od -An -v -tx1 | tr -d ' \n')" "$(modem_heard)"
  check "cellctl3 90 $2, $1: the port's settings as opened, echo off" "$modem_exchanged" "$(settings_of $modem_port)"
}
section "cellctl3 against the modem"
modem_exchanged=$(opened_settings $modem_port 115200 -echo -echonl)
for case in "AT+CSQ|+CSQ: 20,99" "AT+CGSN|356938035643809" "AT+NOSUCH|ERROR"; do
  exchange "${case%%|*}"
  exchange_rows "the modem's echo on" "${case%%|*}" "${case#*|}"
done

# The SMS prompt ("\r\n> ", no line end) on the real driver: the exchange
# ends at once with status 95, the modem is taken out of text entry with
# ESC (never Ctrl-Z), and the next exchange is answered.
rm -f /tmp/ttyUSB3
modem_mark
timeout 5 cellctl3 90 'AT+CMGS="+4912345"' > /tmp/cellctl3.out 2>&1
check "cellctl3 90 AT+CMGS: ends at the prompt with status 95" 95 $?
check "cellctl3 90 AT+CMGS: the prompt in the reply file" "$(printf '> \n' | hex)" "$(hex < /tmp/ttyUSB3)"
check "cellctl3 90 AT+CMGS: the modem hears the command line, then ESC" \
  "$(printf 'AT+CMGS="+4912345"\n<ESC>\n' | od -An -v -tx1 | tr -d ' \n')" "$(modem_heard)"
exchange AT+CSQ keep
exchange_rows "right after the prompt" AT+CSQ "+CSQ: 20,99"

# Lines the modem sent while no program had the port open wait in the
# driver for the next one: they are not the reply, and do not go back to
# the modem: the exchange before left the port's echo off, and a port keeps
# its settings from one program to the next.
reset_port $modem_port "$modem_exchanged"
printf '\r\n+CREG: 1\r\n\r\nRING\r\n' > "$(device_side $modem_port)"
exchange AT+CSQ keep
exchange_rows "lines sent while the port was closed" AT+CSQ "+CSQ: 20,99"

# The modem's answer as a modem may give it: echo off (ATE0), unsolicited
# lines around the reply. One simulator per case, answering every command
# line with exactly those bytes.
kill $modem_pid
wait $modem_pid 2>/dev/null
for case in \
  "echo off|\r\n+CSQ: 20,99\r\n\r\nOK\r\n" \
  "an unsolicited line between echo and reply|AT+CSQ\r\r\n+CREG: 1\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n" \
  "echo off, an unsolicited line first|\r\n+CREG: 1\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"; do
  start_modem --raw "${case#*|}"
  usleep 300000
  exchange AT+CSQ
  exchange_rows "${case%%|*}" AT+CSQ "+CSQ: 20,99"
  kill $modem_pid
  wait $modem_pid 2>/dev/null
done
start_modem

# The modem control driver (tools/board/cellctl): what reaches it of
# requests 1 and 2. Request 2 is the kernel's own FIGETBSZ, which it
# answers for any file (EFAULT for the null argument); request 1 reaches
# the driver.
section "cellctl3 against the modem control driver"
# driver_rows REQUEST STATUS MESSAGE PASSED: cellctl3 REQUEST ends with
# STATUS and MESSAGE (printf's escapes) on standard error; the driver was
# passed PASSED ("REQUEST ARGUMENT", or nothing).
driver_rows() {
  requests=/sys/kernel/debug/cellctl/requests
  echo > $requests
  cellctl3 "$1" > /tmp/cellctl3.out 2> /tmp/cellctl3.err
  check "cellctl3 $1: status" "$2" $?
  check "cellctl3 $1: message" "$(printf "$3" | hex)" "$(hex < /tmp/cellctl3.err)"
  check "cellctl3 $1: what the driver was passed" "$4" "$(cat $requests)"
}
driver_rows 1 0 '\n\n\t\t\t *** OK ***\n' "1 0"
driver_rows 2 14 'cellctl3: request 2 failed: Bad address\n' ""

section "reconnect"
# A gadget unplugged and plugged back in the middle of a session started
# with --reconnect (a modem's reset, an adapter pulled and put back): the
# session says the device is gone and waits, claims it again once it is
# back, and goes on both ways; '%' then ends it as ever.
for case in acm:/dev/ttyACM0 modem:/dev/ttyUSB3; do
  gadget=${case%%:*}
  port=${case#*:}
  end_record $port
  if start_linkterm --reconnect $port; then
    unplug $gadget
    end_stop
    wait_text /tmp/screen "waiting for it to come back" 10
    check "$port: --reconnect: the unplug is said, the session waits" 0 $?
    check "$port: --reconnect: the session goes on while the device is away" running \
      "$(has_ended $term_pid && echo ended || echo running)"
    plug $gadget || echo "board: the $gadget gadget's ports did not come back"
    port=${case#*:}  # plug's loop over the gadget's ports sets port too
    wait_text /tmp/screen "is back: the session goes on" 10
    check "$port: --reconnect: the port claimed again once it is back" 0 $?
    end_record $port
    printf 'booted\r\n' > "$(device_side $port)"
    wait_text /tmp/screen booted 5
    check "$port: --reconnect: the device's output reaches the screen again" 0 $?
    timeout 5 printf 'AT\r' >&7
    wait_text /tmp/heard AT 5
    check "$port: --reconnect: keys reach the device again" 0 $?
    stop_term % 5
    check "$port: --reconnect: '%' ends the program" 0 "$term_status"
    check "$port: --reconnect: no process of the program left" "" "$(pidof varo_linkterm linkterm_relay)"
  else
    no_start "$port: reconnect"
  fi
  end_stop
done
restart_modem

section "unplug"
# A gadget unplugged (its UDC unbound) in the middle of a terminal session:
# the program ends promptly, leaving no process.
for case in acm:/dev/ttyACM0 modem:/dev/ttyUSB3; do
  gadget=${case%%:*}
  port=${case#*:}
  end_record $port
  if start_linkterm $port; then
    unplug $gadget
    if reap_within $term_pid 5; then
      pass "$port: unplugging the gadget ends the program (status $reaped)"
    else
      fail "$port: unplugging the gadget ends the program" "still running 5 s after the unplug"
    fi
    exec 7>&-
    usleep 200000
    check "$port: unplugged: no process of the program left" "" "$(pidof varo_linkterm linkterm_relay)"
  else
    no_start "$port: unplug"
  fi
  end_stop
done

# The modem unplugged during an exchange (the modem silent): the exchange
# ends promptly with status 5 (EIO).
plug modem || echo "board: the modem's ports did not come back"
kill $modem_pid 2>/dev/null
wait $modem_pid 2>/dev/null
cellctl3 90 AT+CSQ > /tmp/cellctl3.out 2>&1 &
cellctl3_pid=$!
within 5 is_held $modem_port
usleep 300000
unplug modem
if reap_within $cellctl3_pid 5; then
  check "cellctl3 90: the modem unplugged during the exchange: status" 5 $reaped
else
  fail "cellctl3 90: the modem unplugged during the exchange" "still running 5 s after the unplug"
fi

# The FTDI adapter pulled in the middle of a session: the program ends at once,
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
  check "unplug: no process of the program left" "" "$(pidof varo_linkterm linkterm_relay)"
else
  no_start "unplug"
fi

summary
