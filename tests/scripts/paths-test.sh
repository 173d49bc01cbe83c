#!/usr/bin/env bash
# The scripts where a newcomer's shell and folders differ from the developer's: CDPATH exported,
# a script run through a symbolic link, a checkout whose path holds spaces, a folder handed to
# time-to-window.sh that holds something of the user's. Uses a scratch checkout below WORK_DIR.
# Usage: paths-test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "$0")")/testlib.sh"
source_dir=$1 work=$2
rm -rf "$work"
root="$work/sp ace/re po"
mkdir -p "$root"
cp -r "$source_dir/scripts" "$root/"

# CDPATH=. with the script named by a relative path: PLONDER_ROOT is one line, the checkout.
got=$(cd "$root" && CDPATH=. bash -c 'source scripts/lib/common.sh && printf "%s" "$PLONDER_ROOT"')
[ "$got" = "$(cd "$root" && pwd -P)" ] || fail "with CDPATH=., PLONDER_ROOT is '$got'"
echo "ok: CDPATH=. leaves PLONDER_ROOT the checkout"

# time-to-window.sh, through a symbolic link, handed a folder holding a file of the user's: it
# refuses, and the file stays.
mkdir -p "$work/link" "$work/mine"
echo precious >"$work/mine/notes.txt"
ln -s "$root/scripts/lib/time-to-window.sh" "$work/link/time-to-window"
status=0
CDPATH=. "$work/link/time-to-window" "$work/mine" >"$work/ttw.out" 2>&1 || status=$?
[ "$(cat "$work/mine/notes.txt" 2>/dev/null)" = precious ] || fail "time-to-window.sh removed the user's file"
[ $status -eq 2 ] && grep -q 'is not an empty directory' "$work/ttw.out" ||
  fail "time-to-window.sh through a link, given a folder in use, exited $status: $(cat "$work/ttw.out")"
echo "ok: time-to-window.sh refuses a folder in use, and runs through a link"

# The package check on a build of a checkout whose path holds spaces: its own headers are the
# checkout's, the one system header is g++'s (libc6-dev, which g++ pulls in).
build="$root/build/tiny"
mkdir -p "$build/CMakeFiles/tiny.dir"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_CACHEFILE_DIR:INTERNAL=%s\n' "$root" "$build" >"$build/CMakeCache.txt"
printf 'set(CMAKE_MAKEFILE_DEPENDS\n  "CMakeCache.txt"\n  "%s/CMakeLists.txt"\n  )\n' "$root" >"$build/CMakeFiles/Makefile.cmake"
escaped=${root// /\\ }
printf 'CMakeFiles/tiny.dir/main.cpp.o: %s/main.cpp \\\n %s/tiny.h /usr/include/stdio.h\n' "$escaped" "$escaped" \
  >"$build/CMakeFiles/tiny.dir/main.cpp.o.d"
if ! "$root/scripts/lib/check-packages.sh" --packages g++ --programs "" "$build" >"$work/check.out" 2>&1; then
  fail "the package check on a checkout at '$root': $(cat "$work/check.out")"
fi
echo "ok: the package check takes a checkout whose path holds spaces"

# A checkout copied elsewhere with its configured build directory: the build there is configured
# afresh for the copy instead of stopping at CMake's "CMakeCache.txt directory is different".
printf 'cmake_minimum_required(VERSION 3.25)\nproject(Tiny NONE)\n' >"$root/CMakeLists.txt"
(source "$root/scripts/lib/common.sh" && plonder_build "$root/build/run") >"$work/first.out" 2>&1 ||
  fail "the first build of the tiny checkout: $(cat "$work/first.out")"
cp -r "$root" "$work/copy"
(source "$work/copy/scripts/lib/common.sh" && plonder_build "$work/copy/build/run") >"$work/copy.out" 2>&1 ||
  fail "the build of the copied checkout: $(cat "$work/copy.out")"
grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$work/copy" "$work/copy/build/run/CMakeCache.txt" ||
  fail "the copy's build directory is not configured for the copy"
echo "ok: a copied checkout's build directory is configured afresh"
