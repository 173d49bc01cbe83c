#!/usr/bin/env bash
# A user's programs against the installed device-access library, outside the tree, found as a user
# finds it (its pkg-config file, its CMake package), to prove that nothing of a program's own can
# clash with it:
#   clash/names    a program with its own TDevice, Exception, Base58Encode, TByteArray and
#                  INVALID_SOCKET macro, in files without the library's headers and beside them,
#                  and a namespace of its own with another Exception brought in by `using
#                  namespace`. Built with g++ and clang++ (-Wall -Wextra -Werror, -O0 so that its
#                  inline functions stay functions a linker could swap), and with g++ under
#                  AddressSanitizer and UndefinedBehaviorSanitizer; each build must run its own code
#                  and print clash/names/expected.out.
#   clash/folders  a project with its own devices/Device.h: through find_package(DeviceAccess), and
#                  through pkg-config with the project's folder before and after the library's.
# Usage: library-clash-test.sh ROOT PREFIX WORK_DIR
#        library-clash-test.sh --install BUILD_DIR WORK_DIR
#   The library's files lie below ROOT/PREFIX: ROOT is empty for an install into PREFIX, or the
#   folder an unpacked package lies in (PREFIX then /usr, which its pkg-config file names). With
#   --install, the build's libdeviceaccess-dev component is first installed into WORK_DIR/prefix,
#   by the install rules the package is made from.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$1" = --install ]; then
  work=$3 root="" prefix=$3/prefix
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$2" --component libdeviceaccess-dev --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; echo "FAIL: installing libdeviceaccess-dev from $2"; exit 1; }
  work=$work/test
else
  root=$1 prefix=$2 work=$3
fi
files=$root$prefix
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

pc=$(find "$files" -path '*/pkgconfig/deviceaccess.pc' | head -n 1)
[ -n "$pc" ] || { echo "FAIL: no pkgconfig/deviceaccess.pc below $files"; exit 1; }
export PKG_CONFIG_LIBDIR=${pc%/*}
if [ -n "$root" ]; then export PKG_CONFIG_SYSROOT_DIR=$root; fi
read -ra cflags <<<"$(pkg-config --cflags deviceaccess)"
read -ra libs <<<"$(pkg-config --libs deviceaccess)"
echo "pkg-config: ${cflags[*]} | ${libs[*]}"

# build NAME COMPILER FLAGS... -- SOURCES...: one program, NAME, in WORK_DIR; its messages in NAME.log.
build() {
  local name=$1 compiler=$2
  shift 2
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  "$compiler" -std=c++20 -Wall -Wextra -Werror "${flags[@]}" "$@" "${libs[@]}" -o "$work/$name" >"$work/$name.log" 2>&1
}

echo "== a program's own names beside the library's"
names=("$here"/clash/names/*.cpp)
variants='g++|g++|-O0
clang++|clang++|-O0
g++-asan|g++|-O0 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer'
while IFS='|' read -r name compiler flags; do
  read -ra flags <<<"$flags"
  if ! build "names-$name" "$compiler" "${flags[@]}" "${cflags[@]}" -- "${names[@]}"; then
    cat "$work/names-$name.log"
    fail "the program with its own names does not build with $name"
    continue
  fi
  [ ! -s "$work/names-$name.log" ] || { cat "$work/names-$name.log"; fail "$name said something building it"; }
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$work/names-$name" >"$work/names-$name.out" 2>&1; then
    cat "$work/names-$name.out"
    fail "the program with its own names, built with $name, exited with $?"
  elif ! diff -u "$here/clash/names/expected.out" "$work/names-$name.out"; then
    fail "the program with its own names, built with $name, did not run its own code"
  fi
done <<<"$variants"

echo "== a project with its own devices/Device.h"
expected="the project's own devices/Device.h; board uid 33968"
project="$here/clash/folders"
# pkg-config: the project's folder first, then the library's, and the other way round.
for order in project-first library-first; do
  if [ $order = project-first ]; then
    includes=(-I"$project" "${cflags[@]}")
  else
    includes=("${cflags[@]}" -I"$project")
  fi
  if ! build "folders-$order" g++ "${includes[@]}" -- "$project/app/main.cpp"; then
    cat "$work/folders-$order.log"
    fail "the project with its own devices/Device.h does not build through pkg-config, $order"
  elif [ "$("$work/folders-$order")" != "$expected" ]; then
    fail "the project through pkg-config, $order, printed: $("$work/folders-$order")"
  fi
done
# CMake, which puts the package's folder (-isystem) after the project's own (-I).
if ! cmake -S "$project" -B "$work/folders-cmake" -DCMAKE_PREFIX_PATH="$files" >"$work/folders-cmake.log" 2>&1 ||
  ! cmake --build "$work/folders-cmake" -- VERBOSE=1 >>"$work/folders-cmake.log" 2>&1; then
  cat "$work/folders-cmake.log"
  fail "the project with its own devices/Device.h does not build through find_package(DeviceAccess)"
else
  grep -q "^DeviceAccess_DIR:PATH=$files/" "$work/folders-cmake/CMakeCache.txt" ||
    fail "find_package(DeviceAccess) found a package outside $files"
  [ "$("$work/folders-cmake/ownfolders")" = "$expected" ] ||
    fail "the project through find_package printed: $("$work/folders-cmake/ownfolders")"
fi

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "passed"
