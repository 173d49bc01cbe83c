#!/usr/bin/env bash
# Installs into a temporary prefix, builds both examples against that install alone and runs them
# against vexasim from the same install, then builds the Debian package and checks its contents
# and declared dependencies. Fails at the first fault, naming it.
# Usage: check-install.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build=${1:-$PLONDER_ROOT/build/pkg}
work=$(mktemp -d "${TMPDIR:-/tmp}/plonder-install.XXXXXX")
vexasim_pid=""
watch_pid=""

cleanup() {
  local pid
  for pid in $watch_pid $vexasim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check-install: FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

# wait_for_line FILE PATTERN SECONDS: polls FILE until a line matches PATTERN.
wait_for_line() {
  local file=$1 pattern=$2 deadline=$((SECONDS + $3))
  until grep -qE "$pattern" "$file" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# control COMMAND: one line to vexasim's control channel; its answer must start with "ok".
control() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$control_port"
  printf '%s\n' "$1" >&3
  IFS= read -r -t 5 answer <&3 || answer="(no answer)"
  exec 3<&-
  [[ $answer == ok* ]] || fail "control '$1' answered '$answer'"
}

step "build $build"
plonder_build "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPLONDER_BUILD_TESTS=OFF -DPLONDER_BUILD_BENCH=OFF >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "build"; }

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install"
for file in bin/Plonder bin/vexasim share/applications/plonder.desktop share/man/man1/Plonder.1 \
  share/man/man1/vexasim.1 include/deviceaccess/connection/IPConnection.h \
  include/deviceaccess/devices/Device.h include/deviceaccess/devices/KippelVexa.h; do
  [ -e "$prefix/$file" ] || fail "install lacks $file"
done
for internal in Base58.h LEConverter.h; do
  [ -z "$(find "$prefix" -name "$internal")" ] || fail "internal header $internal is installed"
done
libdir=$(dirname "$(find "$prefix" -name libdeviceaccess.a)")
[ -f "$libdir/pkgconfig/deviceaccess.pc" ] || fail "no deviceaccess.pc next to libdeviceaccess.a"
[ -f "$libdir/cmake/DeviceAccess/DeviceAccessConfig.cmake" ] || fail "no DeviceAccessConfig.cmake in $libdir/cmake"

# Every installed header must compile on its own from the install, so none needs one left out.
for header in $(cd "$prefix/include/deviceaccess" && find . -name '*.h' | sed 's|^\./||' | sort); do
  echo "#include \"$header\"" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/deviceaccess" \
    -x c++ - || fail "installed header $header does not compile on its own"
done

# The examples are copied away from the source tree, so only the install can serve their includes.
cp -r "$PLONDER_ROOT/examples" "$work/src"
step "build examples/enumerate through find_package(DeviceAccess)"
cmake -S "$work/src/enumerate" -B "$work/enumerate" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS=-Werror >"$work/enumerate.log" 2>&1 || { cat "$work/enumerate.log"; fail "configure enumerate"; }
grep -q "^DeviceAccess_DIR:PATH=$prefix/" "$work/enumerate/CMakeCache.txt" ||
  fail "find_package(DeviceAccess) found a package outside $prefix"
cmake --build "$work/enumerate" >>"$work/enumerate.log" 2>&1 || { cat "$work/enumerate.log"; fail "build enumerate"; }

step "build examples/watch-interrupts through pkg-config"
PKG_CONFIG_LIBDIR=$libdir/pkgconfig cmake -S "$work/src/watch-interrupts" -B "$work/watch" \
  -DCMAKE_CXX_FLAGS=-Werror >"$work/watch.log" 2>&1 || { cat "$work/watch.log"; fail "configure watch-interrupts"; }
cmake --build "$work/watch" >>"$work/watch.log" 2>&1 || { cat "$work/watch.log"; fail "build watch-interrupts"; }

step "run the examples against the installed vexasim"
"$prefix/bin/vexasim" --port 0 --control-port 0 --quiet >"$work/vexasim.out" 2>&1 &
vexasim_pid=$!
wait_for_line "$work/vexasim.out" '^listening ' 10 || fail "vexasim did not start: $(cat "$work/vexasim.out")"
read -r port control_port < <(sed -nE 's/^listening [^ ]*:([0-9]+) control ([0-9]+)$/\1 \2/p' "$work/vexasim.out")

timeout 30 "$work/enumerate/enumerate" --host 127.0.0.1 --port "$port" >"$work/enumerate.out" ||
  fail "enumerate exited with $?"
grep -qx 'uid=b6E connected-uid= position=a hardware=1.0.0 firmware=2.0.3 device-identifier=28' "$work/enumerate.out" ||
  fail "enumerate printed: $(cat "$work/enumerate.out")"

# Each level change must be its own interrupt: the second waits until the first was reported,
# since the board folds changes within its debounce period into one.
timeout 30 "$work/watch/watch-interrupts" --host 127.0.0.1 --port "$port" --count 2 --seconds 20 \
  >"$work/watch.out" 2>&1 &
watch_pid=$!
wait_for_line "$work/watch.out" '^watching port a' 10 || fail "watch-interrupts did not start: $(cat "$work/watch.out")"
grep -qx 'port a value=0xff' "$work/watch.out" || fail "watch-interrupts read port a as: $(cat "$work/watch.out")"
control "input a 0x01 0x00"
wait_for_line "$work/watch.out" '^interrupt ' 10 || fail "no interrupt after the first input change"
control "input a 0x01 0x01"
wait "$watch_pid" || fail "watch-interrupts exited with $?: $(cat "$work/watch.out")"
watch_pid=""
[ "$(grep '^interrupt ' "$work/watch.out")" = "interrupt port=a mask=0x01 value=0xfe
interrupt port=a mask=0x01 value=0xff" ] || fail "watch-interrupts printed: $(cat "$work/watch.out")"

timeout 30 "$work/watch/watch-interrupts" --host 127.0.0.1 --port "$port" --count 1 --seconds 1 \
  >"$work/quiet.out" 2>&1 || fail "watch-interrupts without input exited with $?"
grep -qx 'timed out after 1 s with 0 interrupts' "$work/quiet.out" || fail "quiet watch printed: $(cat "$work/quiet.out")"

kill "$vexasim_pid"
wait "$vexasim_pid" 2>/dev/null || true
vexasim_pid=""
# Nothing listens on that port now: the example must report the library's message and fail.
if timeout 30 "$work/enumerate/enumerate" --host 127.0.0.1 --port "$port" >/dev/null 2>"$work/refused.err"; then
  fail "enumerate succeeded without a daemon"
fi
grep -qx 'enumerate: Could not connect socket: Connection refused' "$work/refused.err" ||
  fail "enumerate without a daemon said: $(cat "$work/refused.err")"

step "build the Debian package"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/plonder_${version}_amd64.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
[ -f "$deb" ] || fail "cpack did not write $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = plonder ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/ //g' | sort -u)
for needed in libgtk2.0-0 libc6 libstdc++6 libglib2.0-0; do
  grep -qxF "$needed" <<<"$depends_names" || fail "Depends lacks $needed: $depends"
done
for name in $depends_names; do
  case $name in
    *-dev | cmake | g++ | gcc | make | pkg-config | pkgconf | librsvg2-bin) fail "Depends names the build tool $name" ;;
  esac
done
# What apt would do on installing it here: every dependency must resolve from Debian.
apt-get install -s -q "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot resolve the package's dependencies"; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/Plonder /usr/bin/vexasim /usr/share/applications/plonder.desktop \
  /usr/share/icons/hicolor/scalable/apps/plonder.svg /usr/share/man/man1/Plonder.1 /usr/share/man/man1/vexasim.1 \
  /usr/include/deviceaccess/connection/IPConnection.h /usr/include/deviceaccess/devices/KippelVexa.h; do
  grep -qx "$file" "$work/contents" || fail "package lacks $file"
done
for size in 16 32 48 64 128 256; do
  grep -qx "/usr/share/icons/hicolor/${size}x${size}/apps/plonder.png" "$work/contents" || fail "package lacks the ${size}px icon"
done
for pattern in '/usr/lib/.*/libdeviceaccess\.a' '/usr/lib/.*/pkgconfig/deviceaccess\.pc' \
  '/usr/lib/.*/cmake/DeviceAccess/DeviceAccessConfig\.cmake'; do
  grep -qxE "$pattern" "$work/contents" || fail "package lacks $pattern"
done
if grep -E 'Base58|LEConverter|/sim/|/gui/|/tests?/|/build/' "$work/contents"; then
  fail "package holds files that are internal or from the build"
fi
if grep -vE '^/usr/(bin|include/deviceaccess|lib|share/(applications|icons/hicolor|man/man1))(/|$)' "$work/contents"; then
  fail "package holds files outside the expected directories"
fi

root=$work/deb
dpkg-deb -x "$deb" "$root"
grep -qx 'prefix=/usr' "$(find "$root" -name deviceaccess.pc)" || fail "deviceaccess.pc does not point at /usr"
desktop-file-validate "$root/usr/share/applications/plonder.desktop" || fail "desktop entry is not valid"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/plonder.desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry starts $exec_name, which the package lacks"
icon_name=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/plonder.desktop")
for size in 16 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
  file "$png" | grep -q "PNG image data, $size x $size," || fail "$png is not a ${size}x${size} PNG: $(file "$png")"
done
for page in "$root"/usr/share/man/man1/*.1; do
  [ -z "$(groff -man -ww -z "$page" 2>&1)" ] || fail "$page: $(groff -man -ww -z "$page" 2>&1)"
done
for program in Plonder vexasim; do
  if ldd "$root/usr/bin/$program" | grep 'not found'; then fail "$program needs a library that is not installed"; fi
  if readelf -d "$root/usr/bin/$program" | grep -E 'RPATH|RUNPATH'; then fail "$program carries a run path"; fi
done

echo "check-install: install, examples and $(basename "$deb") OK (Depends: $depends)"
