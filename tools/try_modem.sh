#!/usr/bin/env bash
# The terminal on a simulated 3G modem: builds what is missing, starts the
# modem simulator and opens varo_linkterm on its command port. Type AT
# commands (AT+CSQ, ATI, AT+COPS? ...) and Enter; type % to leave.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DVARO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target varo_linkterm modem_sim >/dev/null

work=$(mktemp -d)
port="$work/ttyUSB2"
build/bin/modem_sim --link "$port" >"$work/simulator.out" &
simulator=$!
trap 'kill "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  [[ -L $port ]] && break
  sleep 0.1
done
[[ -L $port ]] || { echo "the modem simulator did not start" >&2; exit 1; }

echo "Simulated modem on $port ($(cat "$work/simulator.out")). Type AT commands; % leaves."
build/bin/varo_linkterm "$port"
