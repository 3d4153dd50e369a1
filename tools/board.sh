#!/usr/bin/env bash
# The board in emulation: qemu-system-arm or qemu-system-aarch64 (-M virt)
# with one of Debian's kernels for the architecture, an initramfs with
# busybox, the project's programs and tests built for it (static), the
# modem control driver (tools/board/cellctl, built against Debian's headers
# for that kernel), two USB serial adapters (QEMU's FTDI emulation,
# ftdi_sio) whose far ends the host plays, and two USB gadgets on the
# kernel's dummy controller, played on the board: the modem (option) and a
# CDC ACM device.
#   tools/board.sh [ARCH] [KERNEL]          a console on the board (leave:
#                                           poweroff, or Ctrl-A x)
#   tools/board.sh test [ARCH] [KERNEL]     the board suite; "N passed, N
#                                           failed" last, exit status 1 on
#                                           any failure
#   tools/board.sh test all                 the suite on every kernel and
#                                           architecture, one board after
#                                           another, and a table of them
#   tools/board.sh bench [ARCH] [KERNEL]    the board benchmarks
#   tools/board.sh prepare [ARCH] [KERNEL]  only make what is missing
# ARCH is armhf (the default) or arm64; KERNEL is 5.10, 6.1 (the default),
# 6.12 or 6.12-rt; the words come in any order.
# Prepares what is missing first, and can be repeated: Debian packages
# (the host's installed as root; the board's downloaded with apt from a
# list of sources of the kernel's own, verified by apt, and unpacked), the
# builds, and the initramfs. The programs' build is kept in
# build-board/ARCH, each kernel's packages, driver and initramfs in
# build-board/ARCH/KERNEL. Everything else of the board is in
# tools/board/: its /init, the suite and benchmarks it runs (suite.sh,
# bench.sh) and their shell helpers, and host.py, which boots the board and
# plays the adapters' far ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=console
arch=armhf
kernel=6.1
kernels=(5.10 6.1 6.12 6.12-rt)
for word in "$@"; do
  case $word in
    console | test | bench | prepare) mode=$word ;;
    armhf | arm64) arch=$word ;;
    5.10 | 6.1 | 6.12 | 6.12-rt | all) kernel=$word ;;
    *)
      echo "usage: tools/board.sh [test|bench|prepare] [armhf|arm64] [5.10|6.1|6.12|6.12-rt]" >&2
      echo "       tools/board.sh test all" >&2
      exit 2
      ;;
  esac
done

# test all: each board in turn, by this script, then the table.
if [[ $kernel == all ]]; then
  if [[ $mode != test ]]; then
    echo "board: all goes with test only" >&2
    exit 2
  fi
  exec tools/board/test_all.sh "${kernels[@]}"
fi

cache=$root/build-board/$arch/$kernel
build=$root/build-board/$arch/build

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

# Where each kernel comes from: the suites of Debian's archive, the release
# apt prefers among them for the kernel (none: the newest) and the flavour. Busybox comes from bookworm for
# every kernel, so that the boards differ by their kernel alone.
debian=http://deb.debian.org/debian
case $kernel in
  5.10) suites=("$debian bullseye" "$debian bookworm") release=bullseye ;;
  6.1) suites=("$debian bookworm" "$debian-security bookworm-security") release= ;;
  6.12) suites=("$debian bookworm" "$debian bookworm-backports") release=bookworm-backports ;;
  6.12-rt) suites=("$debian bookworm" "$debian bookworm-backports") release=bookworm-backports flavour=rt-$flavour ;;
esac
host_packages=(qemu-system-arm kmod xz-utils cpio gzip file python3 g++ cmake make libgtest-dev "g++-$triple")

# apt with the kernel's own list of sources, lists and downloads, all in
# the cache: the machine's apt configuration is left as it is. Each source
# is checked against Debian's archive keys, as the machine's own are.
board_apt() {
  local command=$1
  shift
  "$command" -q -o Dir::Etc::SourceList="$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null \
    -o Dir::State::Lists="$cache/apt/lists" -o Dir::State::Status="$cache/apt/status" \
    -o Dir::Cache="$cache/apt/cache" -o APT::Architectures::="$arch" \
    ${release:+-o APT::Default-Release="$release"} "$@"
}

# The board's kernel, its headers and busybox: Debian's packages for the
# architecture (the headers' build tools for this machine), downloaded and
# unpacked (not installed) into the cache.
fetch_board_packages() {
  local debs=$cache/debs host_arch suite
  if [[ -e $debs/complete ]]; then
    return
  fi
  echo "== downloading the board's kernel ($kernel), its headers and busybox ($arch)"
  host_arch=$(dpkg --print-architecture)
  rm -rf "$cache"/{apt,debs,kernel,busybox,headers,cellctl}
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$debs"
  touch "$cache/apt/status"
  for suite in "${suites[@]}"; do
    echo "deb [arch=$host_arch,$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${suite% *} ${suite#* } main"
  done > "$cache/apt/sources.list"
  board_apt apt-get update -qq
  # The metapackage names the kernel package; the headers package names
  # the common headers and the build tools it needs.
  local image headers needed
  image=$(board_apt apt-cache depends "linux-image-$flavour:$arch" | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  image=${image%:"$arch"}
  [[ -n $image ]]
  headers=linux-headers-${image#linux-image-}
  needed=$(board_apt apt-cache show --no-all-versions "$headers:$arch" | sed -n 's/^Depends: //p' | tr ',' '\n' |
    awk '$1 ~ /^linux-(headers-.*-common|kbuild-)/ { print $1 }')
  (cd "$debs" && board_apt apt-get download "$image:$arch" "$headers:$arch" $needed "busybox-static:$arch/bookworm" 2>&1 |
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

# The modem control driver, for the board's kernel, with the compiler the
# kernel was built with (the headers name it) where this machine has it for
# the board, else with the cross compiler this machine has: bullseye's
# 5.10 was built with gcc 10, which bookworm has no cross compiler of; its
# driver is built with bookworm's gcc 12.
build_module() {
  local headers compiler
  headers=$cache/headers/usr/src/linux-headers-$(cat "$cache/kernel-release")
  compiler=$(sed -n 's/^CC = .*(CROSS_COMPILE)\(gcc-[0-9]*\)$/\1/p' "$headers/.kernelvariables")
  echo "== building the modem control driver for $(cat "$cache/kernel-release")"
  if ! command -v "$triple-$compiler" > /dev/null; then
    echo "   (the kernel was built with $compiler, not at hand for the board: with $("$triple-gcc" -dumpfullversion) instead)"
    compiler=gcc
  fi
  rm -rf "$cache/cellctl"
  mkdir -p "$cache/cellctl"
  cp tools/board/cellctl/cellctl.c tools/board/cellctl/Kbuild "$cache/cellctl/"
  # Without BTF type information (arm64's 6.12 asks for it, from pahole
  # and the kernel's vmlinux): the driver loads the same without it.
  if ! make -C "$headers" M="$cache/cellctl" ARCH=$kernel_arch CROSS_COMPILE="$triple-" CC="$triple-$compiler" \
    CONFIG_DEBUG_INFO_BTF_MODULES= -j 2 modules > "$cache/cellctl.log" 2>&1; then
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
  if ! cmake --build "$build" -j 2 > "$build.log" 2>&1; then
    cat "$build.log" >&2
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
      # The board's insmod takes a module as the kernel loads it: one
      # packed with xz (6.12's) is unpacked here.
      name=$(basename "$module")
      case $name in
        *.ko) cp "$module" "$staging/lib/modules/$name" ;;
        *.ko.xz) name=${name%.xz} && xz -dc "$module" > "$staging/lib/modules/$name" ;;
        *) echo "board: $module: a module packed in a way the board does not take" >&2 && exit 1 ;;
      esac
      echo "$name" >> "$staging/lib/modules/order"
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
