#!/usr/bin/env bash
# Builds the four Debian packages (plonder, plonder-mqtt, vexasim, libdeviceaccess-dev) from one build, with
# Debian's compiler and linker flags for packages (dpkg-buildflags, full hardening), and prints
# the path of each .deb.
# Usage: build-packages.sh [BUILD_DIR]    (default build/pkg)
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"

build=${1:-$PLONDER_ROOT/build/pkg}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
cd "$PLONDER_ROOT"

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cflags="$(flags CPPFLAGS) $(flags CFLAGS)"
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
ldflags=$(flags LDFLAGS)

plonder_build "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DPLONDER_BUILD_TESTS=OFF -DPLONDER_BUILD_BENCH=OFF >&2

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/*.deb
