#!/usr/bin/env bash
# Checks a build of the programs as shipped to a board:
#   - each program depends at run time on the C library alone (static: on
#     nothing), and asks for no newer C library than the package declares;
#   - each stripped, dynamically linked program fits the size budget, and
#     is hardened as distributions ship programs (Debian's hardening-check:
#     stack protector, fortified functions, read-only relocations bound at
#     start, position independence);
#   - the Debian package has the right architecture, dependencies and files.
#   tools/board/check_build.sh BUILD_DIR DEB_ARCHITECTURE [SIZE_BUDGET_BYTES]
set -euo pipefail
build=$1
architecture=$2
budget=${3:-28672}
programs=(varo_linkterm cellctl3)
failed=0
fail() {
  echo "check_build: $build: $*" >&2
  failed=1
}

static=no
if ! readelf -l "$build/bin/cellctl3" | grep -q 'Requesting program interpreter'; then
  static=yes
fi

declared=$(sed -n 's/^ *set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= \([0-9.]*\))")$/\1/p' "$(dirname "$0")/../../cmake/packaging.cmake")
[[ -n $declared ]] || fail "no C library version declared in cmake/packaging.cmake"
# The strip tool of the build's own toolchain.
strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
for program in "${programs[@]}"; do
  binary=$build/bin/$program
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [[ $static == yes ]]; then
    [[ -z $needed ]] || fail "$program: a static build needs $needed"
    echo "$program: static, needs nothing at run time"
  else
    # The stack protector's guard lives in the dynamic loader on ARM: the
    # loader is part of the C library's package.
    loader=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: .*\/\([^/]*\)\]/\1/p')
    [[ ${needed/"$loader "/} == "libc.so.6 " ]] || fail "$program needs '$needed', not the C library alone"
    newest=$(readelf --dyn-syms -W "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
    if [[ $(printf '%s\n%s\n' "$newest" "$declared" | sort -V | tail -n 1) != "$declared" ]]; then
      fail "$program asks for GLIBC_$newest, the package declares libc6 >= $declared"
    fi
    stripped=$(mktemp)
    "$strip_tool" -o "$stripped" "$binary"
    size=$(stat -c %s "$stripped")
    rm -f "$stripped"
    if ((size > budget)); then
      fail "$program is $size bytes stripped, over the budget of $budget"
    fi
    echo "$program: $size bytes stripped (budget $budget), needs: $needed"
    # Control flow integrity is an x86 feature our flags leave alone.
    # (objdump cannot disassemble a foreign architecture: it says so, and
    # the stack clash line then reads "unknown", which does not fail.)
    if ! report=$(hardening-check --nocfprotection "$binary" 2>/dev/null); then
      fail "$program is not hardened: $(echo "$report" | grep -E ': (no|unknown)' | tr -s ' \n' ' ')"
    fi
  fi
done

(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
package=$(ls "$build"/*.deb)
[[ $(dpkg-deb -f "$package" Architecture) == "$architecture" ]] || fail "package architecture is not $architecture"
[[ $(dpkg-deb -f "$package" Package) == varo-tools ]] || fail "package name"
depends=$(dpkg-deb -f "$package" Depends)
if [[ $static == yes ]]; then
  [[ -z $depends ]] || fail "a static build's package depends on '$depends'"
else
  [[ $depends == "libc6 (>= $declared)" ]] || fail "package depends on '$depends'"
fi
files=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
expected="./usr/bin/cellctl3 ./usr/bin/varo_linkterm ./usr/share/man/man1/cellctl3.1 ./usr/share/man/man1/varo_linkterm.1 "
[[ $files == "$expected" ]] || fail "package holds '$files'"
echo "$(basename "$package"): Architecture $architecture, Depends '${depends}', $files"
exit $failed
