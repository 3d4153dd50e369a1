#!/usr/bin/env bash
# The terminal on a simulated 3G modem: installs and builds what is missing,
# starts the modem simulator and opens varo_linkterm on its command port.
# Type AT commands (AT+CSQ, ATI, AT+COPS? ...) and Enter; type % to leave.
# An SMS: AT+CMGS="+4912345" and Enter, the text at the "> " prompt, then
# Ctrl-Z to send it (ESC cancels).
# Options are the simulator's, for a modem that speaks unprompted:
#   tools/try_modem.sh --echo-off --report ^RSSI:15 --every 5000
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install_packages.sh g++ cmake make
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DVARO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target varo_linkterm modem_sim >/dev/null

work=$(mktemp -d)
simulator=
# Runs however the script ends (%, Ctrl-C, a failure), and must not stop
# half-way: the simulator may be gone already.
clean_up() {
  if [[ -n $simulator ]]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port="$work/ttyUSB2"
build/bin/modem_sim --link "$port" "$@" >"$work/simulator.out" &
simulator=$!
for _ in $(seq 50); do
  [[ -L $port ]] && break
  sleep 0.1
done
[[ -L $port ]] || { echo "the modem simulator did not start" >&2; exit 1; }

echo "Simulated modem on $port ($(cat "$work/simulator.out")). Type AT commands; % leaves."
echo "To send an SMS: AT+CMGS=\"+4912345\", Enter, the text at the > prompt, then Ctrl-Z (ESC cancels)."
build/bin/varo_linkterm "$port"
