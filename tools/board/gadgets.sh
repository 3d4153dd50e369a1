# The board's USB gadgets (busybox sh; /init and harness.sh source it):
# configfs gadgets on the kernel's two dummy device controllers (dummy_hcd
# num=2), each seen by the board's own USB host side as a device plugged in.
#   modem  vendor/product 0af0:6000 (a plain entry in option's table) with
#          three generic serial functions: the option ports /dev/ttyUSB2, 3
#          and 4 (after the FTDI adapters' ttyUSB0 and 1, in function
#          order), the first the modem's command port
#   acm    one CDC ACM function: /dev/ttyACM0
# The device's side of each port is a /dev/ttyGS* (device_side PORT); a
# program on the board plays the device there, the port made raw with
# echo off first: both sides start with the kernel's defaults.
#   make_gadgets       both gadgets, unplugged
#   plug NAME          plugs gadget NAME in and waits (10 s at most) for
#                      its ports; fails if they did not appear
#   unplug NAME        unplugs it: its ports go, the device sides hang up
#   device_side PORT   the device side of a gadget's port
#   start_modem [ARG...]  the modem simulator on the modem's command port,
#                      logging the command lines it hears in /tmp/modem.log;
#                      sets modem_pid
#   restart_modem [ARG...]  the same, in place of the one playing there: for
#                      a person at the console (. /board/gadgets.sh), a
#                      modem with its echo off or one that sends reports
. /board/lib.sh
gadgets=/sys/kernel/config/usb_gadget

# make_gadget NAME VENDOR PRODUCT FUNCTION...
make_gadget() {
  g=$gadgets/$1
  mkdir "$g" "$g/strings/0x409" "$g/configs/c.1"
  echo "$2" > "$g/idVendor"
  echo "$3" > "$g/idProduct"
  echo "emulated board" > "$g/strings/0x409/manufacturer"
  echo "$1" > "$g/strings/0x409/product"
  shift 3
  for function in "$@"; do
    mkdir "$g/functions/$function"
    ln -s "$g/functions/$function" "$g/configs/c.1/"
  done
}

make_gadgets() {
  mount -t configfs configfs /sys/kernel/config
  # Functions take their device sides (ttyGS0, 1, ...) as they are made.
  make_gadget modem 0x0af0 0x6000 gser.0 gser.1 gser.2
  make_gadget acm 0x1d6b 0x0104 acm.0
}

gadget_ports() {
  case $1 in
    modem) echo /dev/ttyUSB2 /dev/ttyUSB3 /dev/ttyUSB4 ;;
    acm) echo /dev/ttyACM0 ;;
  esac
}

ports_present() {
  for port in $(gadget_ports "$1"); do
    [ -e "$port" ] || return 1
  done
}

plug() {
  case $1 in modem) udc=dummy_udc.0 ;; acm) udc=dummy_udc.1 ;; esac
  echo $udc > "$gadgets/$1/UDC"
  within 10 ports_present "$1"
}

unplug() { echo > "$gadgets/$1/UDC"; }

device_side() {
  case $1 in
    /dev/ttyUSB2) function=modem/functions/gser.0 ;;
    /dev/ttyUSB3) function=modem/functions/gser.1 ;;
    /dev/ttyUSB4) function=modem/functions/gser.2 ;;
    /dev/ttyACM0) function=acm/functions/acm.0 ;;
  esac
  echo "/dev/ttyGS$(cat "$gadgets/$function/port_num")"
}

start_modem() {
  "$VARO_BUILD/bin/modem_sim" --device "$(device_side /dev/ttyUSB2)" --log /tmp/modem.log "$@" > /dev/null &
  modem_pid=$!
}

restart_modem() {
  for pid in $(pidof modem_sim); do
    if tr '\0' ' ' < /proc/$pid/cmdline | grep -q -- "--device $(device_side /dev/ttyUSB2) "; then
      kill $pid
    fi
  done
  start_modem "$@"
}
