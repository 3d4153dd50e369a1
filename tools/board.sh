#!/usr/bin/env bash
# The board in emulation: qemu-system-arm (-M virt) with Debian's armhf
# kernel, an initramfs with busybox, the project's programs and tests built
# for armhf (static), and two USB serial adapters (QEMU's FTDI emulation,
# the kernel's ftdi_sio) whose far ends the host plays.
#   tools/board.sh           a console on the board (leave: poweroff, or Ctrl-A x)
#   tools/board.sh test      the board suite; "N passed, N failed" last,
#                            exit status 1 on any failure
#   tools/board.sh bench     the board benchmarks
#   tools/board.sh prepare   only make what is missing
# Prepares what is missing first, and can be repeated: Debian packages
# (installed as root, the armhf ones downloaded), the builds, and the
# initramfs, kept in build-board/. The suite and benchmarks themselves are
# tools/board/suite.sh and bench/board_bench.sh; tools/board/host.py boots
# the board and plays the devices.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$root/build-board
mode=${1:-console}
case $mode in
  console | test | bench | prepare) ;;
  *)
    echo "usage: tools/board.sh [test|bench|prepare]" >&2
    exit 2
    ;;
esac

host_packages=(qemu-system-arm kmod cpio gzip file python3 g++ cmake make libgtest-dev g++-arm-linux-gnueabihf)

# The board's kernel and busybox: Debian's armhf packages, downloaded and
# unpacked (not installed) into the cache.
fetch_board_packages() {
  local debs=$cache/debs
  if compgen -G "$debs/linux-image-*-armmp_*.deb" >/dev/null && compgen -G "$debs/busybox-static_*.deb" >/dev/null; then
    return
  fi
  echo "== downloading the board's kernel and busybox (armhf)"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get update -qq
  fi
  # The metapackage names the current kernel package.
  local kernel
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [[ -z $kernel ]]; then
    apt-get update -qq
    kernel=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  fi
  rm -rf "$debs" "$cache/kernel" "$cache/busybox"
  mkdir -p "$debs"
  (cd "$debs" && apt-get download -q "${kernel%:armhf}:armhf" busybox-static:armhf 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  compgen -G "$debs/linux-image-*-armmp_*.deb" >/dev/null && compgen -G "$debs/busybox-static_*.deb" >/dev/null
}

unpack_board_packages() {
  if [[ ! -d $cache/kernel ]]; then
    mkdir -p "$cache/kernel.new"
    dpkg-deb -x "$(compgen -G "$cache/debs/linux-image-*-armmp_*.deb")" "$cache/kernel.new"
    mv "$cache/kernel.new" "$cache/kernel"
    ls "$cache/kernel/lib/modules" > "$cache/kernel-release"
  fi
  if [[ ! -d $cache/busybox ]]; then
    mkdir -p "$cache/busybox.new"
    dpkg-deb -x "$(compgen -G "$cache/debs/busybox-static_*.deb")" "$cache/busybox.new"
    mv "$cache/busybox.new" "$cache/busybox"
  fi
}

# The programs and tests for the board, static, built to run in full on
# the board's kernel; the modem simulator for this machine.
build_programs() {
  echo "== building for the board (armhf, static) and the modem simulator for the host"
  cmake --no-warn-unused-cli -S . -B "$cache/armhf" --toolchain cmake/toolchain-arm-linux-gnueabihf-board.cmake \
    -DVARO_WERROR=ON -DVARO_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
  # (The static C library warns about the name service functions that
  # GoogleTest links; the tests use none of them: the log is shown only on
  # a failure.)
  if ! cmake --build "$cache/armhf" -j "$(nproc)" > "$cache/armhf-build.log" 2>&1; then
    cat "$cache/armhf-build.log" >&2
    return 1
  fi
  local binary
  for binary in bin/varo_linkterm bin/cellctl3 tests/util_test tests/linkterm_test tests/cellctl3_test tests/cellctl3_quick bin/modem_sim; do
    if ! file "$cache/armhf/$binary" | grep -q 'ARM.*statically linked'; then
      echo "board build: $binary is missing or not a static ARM program" >&2
      return 1
    fi
  done
  cmake -S . -B "$cache/host" -DVARO_WERROR=ON -DVARO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$cache/host" -j "$(nproc)" --target modem_sim >/dev/null
}

# The initramfs: busybox, the USB serial drivers, the programs where a
# board has them (/usr/bin), the test tree at the path the tests were
# built for, and the board's scripts.
make_initramfs() {
  local release staging=$cache/initramfs
  release=$(cat "$cache/kernel-release")
  rm -rf "$staging"
  mkdir -p "$staging"/{bin,usr/bin,lib/modules,board,etc}
  cp "$cache/busybox/bin/busybox" "$staging/bin/busybox"
  depmod -b "$cache/kernel" "$release"
  local wanted
  for wanted in xhci-pci ftdi_sio usbmon; do
    modprobe -d "$cache/kernel" -S "$release" --show-depends "$wanted"
  done |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
    while read -r module; do
      cp "$module" "$staging/lib/modules/"
      basename "$module" >> "$staging/lib/modules/order"
    done
  cp "$cache/armhf/bin/varo_linkterm" "$cache/armhf/bin/cellctl3" "$staging/usr/bin/"
  local tree=$staging$cache/armhf
  mkdir -p "$tree/bin" "$tree/tests"
  cp "$cache/armhf/bin/"{varo_linkterm,cellctl3,modem_sim} "$tree/bin/"
  cp "$cache/armhf/tests/"{util_test,linkterm_test,cellctl3_test,cellctl3_quick} "$tree/tests/"
  # The documents a test holds against the programs' output.
  mkdir -p "$staging$root/docs"
  cp README.md "$staging$root/"
  cp docs/*.1 "$staging$root/docs/"
  # Stripped: a smaller initramfs boots sooner.
  find "$staging/usr/bin" "$tree" -type f -exec arm-linux-gnueabihf-strip {} +
  cp tools/board/init "$staging/init"
  cp tools/board/lib.sh tools/board/suite.sh tools/board/banner "$staging/board/"
  cp bench/board_bench.sh "$staging/board/bench.sh"
  echo "VARO_BUILD=$cache/armhf" > "$staging/board/board.conf"
  # The board's /init is no init daemon: poweroff powers off at once.
  printf 'export PATH=/usr/bin:/bin\nalias poweroff="sync; poweroff -f" reboot="sync; poweroff -f"\n' > "$staging/etc/profile"
  chmod 755 "$staging/init"
  (cd "$staging" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1 > "$cache/initramfs.cpio.gz.new")
  mv "$cache/initramfs.cpio.gz.new" "$cache/initramfs.cpio.gz"
}

tools/install_packages.sh "${host_packages[@]}"
mkdir -p "$cache"
fetch_board_packages
unpack_board_packages
build_programs
make_initramfs
if [[ $mode == prepare ]]; then
  exit 0
fi
exec /usr/bin/python3 tools/board/host.py "$mode" "$cache"
