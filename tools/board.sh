#!/usr/bin/env bash
# The board in emulation: qemu-system-arm or qemu-system-aarch64 (-M virt)
# with Debian's kernel for the architecture, an initramfs with busybox,
# the project's programs and tests built for it (static), the modem control
# driver (tools/board/cellctl, built against Debian's headers for that
# kernel), two USB serial adapters (QEMU's FTDI emulation, ftdi_sio) whose
# far ends the host plays, and two USB gadgets on the kernel's dummy
# controller, played on the board: the modem (option) and a CDC ACM device.
#   tools/board.sh [ARCH]           a console on the board (leave: poweroff, or Ctrl-A x)
#   tools/board.sh test [ARCH]      the board suite; "N passed, N failed" last,
#                                   exit status 1 on any failure
#   tools/board.sh bench [ARCH]     the board benchmarks
#   tools/board.sh prepare [ARCH]   only make what is missing
# ARCH is armhf (the default) or arm64; the words come in either order.
# Prepares what is missing first, and can be repeated: Debian packages
# (the host's installed as root, the board's downloaded and unpacked), the
# builds, and the initramfs, kept in build-board/ARCH. Everything else of
# the board is in tools/board/: its /init, the suite and benchmarks it runs
# (suite.sh, bench.sh) and their shell helpers, and host.py, which boots
# the board and plays the adapters' far ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=console
arch=armhf
for word in "$@"; do
  case $word in
    console | test | bench | prepare) mode=$word ;;
    armhf | arm64) arch=$word ;;
    *)
      echo "usage: tools/board.sh [test|bench|prepare] [armhf|arm64]" >&2
      exit 2
      ;;
  esac
done
cache=$root/build-board/$arch
build=$cache/build

# What differs between the boards: Debian's kernel flavour, the GNU triple
# of the cross compilers, the kernel's name for the architecture.
case $arch in
  armhf)
    flavour=armmp triple=arm-linux-gnueabihf kernel_arch=arm
    ;;
  arm64)
    flavour=arm64 triple=aarch64-linux-gnu kernel_arch=arm64
    ;;
esac

host_packages=(qemu-system-arm kmod cpio gzip file python3 g++ cmake make libgtest-dev "g++-$triple")

# The board's kernel, its headers and busybox: Debian's packages for the
# architecture (the headers' build tools for this machine), downloaded and
# unpacked (not installed) into the cache.
fetch_board_packages() {
  local debs=$cache/debs
  if [[ -e $debs/complete ]]; then
    return
  fi
  echo "== downloading the board's kernel, its headers and busybox ($arch)"
  if [[ $arch != "$(dpkg --print-architecture)" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    apt-get update -qq
  fi
  # The metapackage names the current kernel package.
  local kernel
  kernel=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [[ -z $kernel ]]; then
    apt-get update -qq
    kernel=$(apt-cache depends "linux-image-$flavour:$arch" | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  fi
  # linux-image-6.1.0-58-armmp: version 6.1.0-58, kbuild 6.1.
  local version=${kernel#linux-image-}
  version=${version%%-"$flavour"*}
  rm -rf "$cache"/{debs,kernel,busybox,headers,cellctl}
  mkdir -p "$debs"
  (cd "$debs" && apt-get download -q "linux-image-$version-$flavour:$arch" "busybox-static:$arch" \
    "linux-headers-$version-$flavour:$arch" "linux-headers-$version-common" "linux-kbuild-${version%.*-*}" 2>&1 |
    grep -v '^W: Download is performed unsandboxed' || true)
  [[ $(ls "$debs"/*.deb | wc -l) == 5 ]]
  touch "$debs/complete"
}

# unpack DIR PACKAGE_GLOB...: the downloaded packages' files in DIR.
unpack() {
  local dir=$1 glob package
  shift
  if [[ ! -d $dir ]]; then
    rm -rf "$dir.new"
    mkdir -p "$dir.new"
    for glob in "$@"; do
      for package in $(compgen -G "$cache/debs/$glob"); do
        dpkg-deb -x "$package" "$dir.new"
      done
    done
    mv "$dir.new" "$dir"
  fi
}

unpack_board_packages() {
  unpack "$cache/kernel" "linux-image-*.deb"
  ls "$cache/kernel/lib/modules" > "$cache/kernel-release"
  unpack "$cache/busybox" "busybox-static_*.deb"
  if [[ ! -d $cache/headers ]]; then
    # The headers as they install (/usr/src, /usr/lib), but for the one
    # absolute path, the flavour's Makefile naming the common part's.
    rm -rf "$cache/headers.all"
    unpack "$cache/headers.all" "linux-headers-*.deb" "linux-kbuild-*.deb"
    sed -i "s|^include /usr/src/|include $cache/headers/usr/src/|" \
      "$cache/headers.all/usr/src/linux-headers-$(cat "$cache/kernel-release")/Makefile"
    mv "$cache/headers.all" "$cache/headers"
  fi
}

# The modem control driver, for the board's kernel.
build_module() {
  echo "== building the modem control driver for $(cat "$cache/kernel-release")"
  rm -rf "$cache/cellctl"
  mkdir -p "$cache/cellctl"
  cp tools/board/cellctl/cellctl.c tools/board/cellctl/Kbuild "$cache/cellctl/"
  if ! make -C "$cache/headers/usr/src/linux-headers-$(cat "$cache/kernel-release")" M="$cache/cellctl" \
    ARCH=$kernel_arch CROSS_COMPILE="$triple-" -j 2 modules > "$cache/cellctl.log" 2>&1; then
    cat "$cache/cellctl.log" >&2
    return 1
  fi
}

# The programs and tests for the board, static, built to run in full on
# the board's kernel; the modem simulator for this machine.
build_programs() {
  echo "== building for the board ($arch, static) and the modem simulator for the host"
  cmake --no-warn-unused-cli -S . -B "$build" --toolchain "cmake/toolchain-$triple-board.cmake" \
    -DVARO_WERROR=ON -DVARO_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
  # (The static C library warns about the name service functions that
  # GoogleTest links; the tests use none of them: the log is shown only on
  # a failure.)
  if ! cmake --build "$build" -j 2 > "$cache/build.log" 2>&1; then
    cat "$cache/build.log" >&2
    return 1
  fi
  local binary
  for binary in bin/varo_linkterm bin/cellctl3 tests/util_test tests/linkterm_test tests/cellctl3_test tests/cellctl3_quick bin/modem_sim; do
    if ! file "$build/$binary" | grep -q 'ARM.*statically linked'; then
      echo "board build: $binary is missing or not a static ARM program" >&2
      return 1
    fi
  done
  cmake -S . -B "$root/build-board/host" -DVARO_WERROR=ON -DVARO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-board/host" -j 2 --target modem_sim >/dev/null
}

# The initramfs: busybox, the USB drivers (serial adapters, the dummy
# controller and the gadget functions), the modem control driver, the
# programs where a board has them (/usr/bin), the test tree at the path the
# tests were built for, and the board's scripts.
make_initramfs() {
  local release staging=$cache/initramfs
  release=$(cat "$cache/kernel-release")
  rm -rf "$staging"
  mkdir -p "$staging"/{bin,usr/bin,lib/modules,board,etc}
  cp "$cache/busybox/bin/busybox" "$staging/bin/busybox"
  depmod -b "$cache/kernel" "$release"
  local wanted
  for wanted in xhci-pci ftdi_sio usbmon option cdc-acm dummy_hcd configfs libcomposite usb_f_serial usb_f_acm; do
    modprobe -d "$cache/kernel" -S "$release" --show-depends "$wanted"
  done |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
    while read -r module; do
      cp "$module" "$staging/lib/modules/"
      basename "$module" >> "$staging/lib/modules/order"
    done
  cp "$cache/cellctl/cellctl.ko" "$staging/lib/modules/"
  echo cellctl.ko >> "$staging/lib/modules/order"
  cp "$build/bin/varo_linkterm" "$build/bin/cellctl3" "$staging/usr/bin/"
  local tree=$staging$build
  mkdir -p "$tree/bin" "$tree/tests"
  cp "$build/bin/"{varo_linkterm,cellctl3,modem_sim} "$tree/bin/"
  cp "$build/tests/"{util_test,linkterm_test,cellctl3_test,cellctl3_quick} "$tree/tests/"
  # The documents a test holds against the programs' output.
  mkdir -p "$staging$root/docs"
  cp README.md "$staging$root/"
  cp docs/*.1 "$staging$root/docs/"
  # Stripped: a smaller initramfs boots sooner.
  find "$staging/usr/bin" "$tree" -type f -exec "$triple-strip" {} +
  cp tools/board/init "$staging/init"
  cp tools/board/{lib,gadgets,data,harness,suite,bench}.sh tools/board/banner "$staging/board/"
  echo "VARO_BUILD=$build" > "$staging/board/board.conf"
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
build_module
build_programs
make_initramfs
if [[ $mode == prepare ]]; then
  exit 0
fi
exec /usr/bin/python3 tools/board/host.py "$mode" "$arch" "$cache"
