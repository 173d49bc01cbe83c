#!/usr/bin/env bash
# Builds the five Debian packages and checks them as installed: each one's control fields,
# files and Depends; the installed Plonder against the installed vexasim; the installed
# plonder-mqtt against the installed vexasim and a broker, and its systemd unit; the installed
# plonder-web against the installed vexasim, and its systemd unit; the examples built
# against libdeviceaccess-dev's files alone and run against the installed vexasim. Also checks
# `cmake --install` into a prefix. Fails at the first fault, naming it.
# Usage: check-install.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"

build=${1:-$PLONDER_ROOT/build/pkg}
mkdir -p "$build"
build=$(cd "$build" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/plonder-install.XXXXXX")
# The installed window runs as another user (check-installed-programs.sh): it must reach its program.
chmod 755 "$work"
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

step "build the packages in $build"
"$PLONDER_ROOT/scripts/lib/build-packages.sh" "$build" >"$work/debs" 2>"$work/build.log" ||
  { tail -n 40 "$work/build.log"; fail "building the packages"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-1
packages=(plonder vexasim libdeviceaccess-dev plonder-mqtt plonder-web)
declare -A deb root
for package in "${packages[@]}"; do
  deb[$package]=$build/${package}_${version}_amd64.deb
  [ -f "${deb[$package]}" ] || fail "cpack did not write $(basename "${deb[$package]}")"
done
[ "$(wc -l <"$work/debs")" -eq ${#packages[@]} ] || fail "cpack wrote other packages too: $(cat "$work/debs")"

# --- control fields ---------------------------------------------------------------------------
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
# names PACKAGE FIELD: the package names of a relation field, one a line, sorted.
names() { field "$1" "$2" | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/ //g' | sed '/^$/d' | sort -u; }

for package in "${packages[@]}"; do
  step "control fields of $package"
  [ "$(field "$package" Package)" = "$package" ] || fail "$package: Package is $(field "$package" Package)"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version is $(field "$package" Version)"
  [ "$(field "$package" Source)" = plonder ] || fail "$package: Source is $(field "$package" Source)"
  [ "$(field "$package" Architecture)" = amd64 ] || fail "$package: Architecture"
  [ -n "$(field "$package" Maintainer)" ] || fail "$package: no Maintainer"
  # A synopsis and a long description of several lines.
  [ "$(field "$package" Description | wc -l)" -ge 5 ] || fail "$package: description too short: $(field "$package" Description)"
done
[ "$(names plonder Suggests)" = vexasim ] || [ "$(names plonder Recommends)" = vexasim ] ||
  fail "plonder neither recommends nor suggests vexasim"

# Depends must be exactly the runtime packages of the libraries that the package's programs
# link directly, no build tool, no other package of ours.
needed_packages() {
  local dir=$1 file lib path
  while IFS= read -r file; do
    file "$file" | grep -q 'ELF .*dynamically linked' || continue
    for lib in $(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
      # ldd names the dynamic loader by its path alone ("/lib64/ld-linux-x86-64.so.2 (0x...)"); a
      # program needs it by name once it calls __tls_get_addr, as thread_local variables in
      # position-independent code (the library's) do.
      path=$(ldd "$file" | awk -v lib="$lib" '$1 == lib {print $3} $1 ~ ("/" lib "$") {print $1}')
      [ -n "$path" ] || fail "$file needs $lib, which is not installed here"
      { dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null; } | head -n 1 | cut -d: -f1
    done
  done < <(find "$dir" -type f)
}

for package in "${packages[@]}"; do
  root[$package]=$work/root/$package
  mkdir -p "${root[$package]}"
  dpkg-deb -x "${deb[$package]}" "${root[$package]}"
  step "Depends of $package: $(field "$package" Depends)"
  needed=$(needed_packages "${root[$package]}")
  # The services' maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
  [ "$package" != plonder-mqtt ] && [ "$package" != plonder-web ] || needed+=$'\ninit-system-helpers'
  needed=$(sort -u <<<"$needed")
  [ "$(names "$package" Depends)" = "$needed" ] ||
    fail "$package: Depends names $(names "$package" Depends | xargs), its programs link $(xargs <<<"$needed")"
done
grep -qx libgtk2.0-0 <<<"$(names plonder Depends)" || fail "plonder does not depend on libgtk2.0-0"
[ -z "$(names libdeviceaccess-dev Depends)" ] || fail "libdeviceaccess-dev depends on $(names libdeviceaccess-dev Depends)"
# Only the bridge brings the MQTT client library.
for package in "${packages[@]}"; do
  if grep -qx libmosquitto1 <<<"$(names "$package" Depends)"; then
    [ "$package" = plonder-mqtt ] || fail "$package depends on libmosquitto1"
  elif [ "$package" = plonder-mqtt ]; then
    fail "plonder-mqtt does not depend on libmosquitto1"
  fi
  # Only the web page brings the HTTP server library.
  if grep -qx libmicrohttpd12 <<<"$(names "$package" Depends)"; then
    [ "$package" = plonder-web ] || fail "$package depends on libmicrohttpd12"
  elif [ "$package" = plonder-web ]; then
    fail "plonder-web does not depend on libmicrohttpd12"
  fi
done
# Every dependency must resolve from Debian's archive on this machine.
apt-get install -s -q "${deb[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot resolve the packages' dependencies"; }

# --- files ------------------------------------------------------------------------------------
# contents PACKAGE: the package's files (not directories), one absolute path a line.
contents() { dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
# expect PACKAGE PATTERN...: every file matches one pattern, and every pattern matches a file.
expect_files() {
  local package=$1 pattern file matched
  shift
  contents "$package" >"$work/$package.contents"
  for pattern in "$@"; do
    grep -qxE "$pattern" "$work/$package.contents" || fail "$package lacks $pattern"
  done
  while IFS= read -r file; do
    matched=0
    for pattern in "$@"; do
      if grep -qxE "$pattern" <<<"$file"; then matched=1; break; fi
    done
    [ $matched -eq 1 ] || fail "$package holds $file, which it should not"
  done <"$work/$package.contents"
}
doc() { echo "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog\\.Debian\\.gz"; }
multiarch=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

step "files of each package"
plonder_files=(/usr/bin/Plonder /usr/share/man/man1/Plonder\\.1\\.gz /usr/share/applications/plonder\\.desktop
  /usr/share/icons/hicolor/scalable/apps/plonder\\.svg)
for size in 16 32 48 64 128 256; do plonder_files+=("/usr/share/icons/hicolor/${size}x${size}/apps/plonder\\.png"); done
plonder_files+=(/usr/bin/plonder-switch /usr/share/man/man1/plonder-switch\\.1\\.gz)
expect_files plonder "${plonder_files[@]}" $(doc plonder)
expect_files vexasim /usr/bin/vexasim /usr/share/man/man1/vexasim\\.1\\.gz \
  /usr/bin/vexasim-view /usr/share/man/man1/vexasim-view\\.1\\.gz $(doc vexasim)
expect_files libdeviceaccess-dev "$multiarch/libdeviceaccess\\.a" "$multiarch/pkgconfig/deviceaccess\\.pc" \
  "$multiarch/cmake/DeviceAccess/DeviceAccess(Config|ConfigVersion|Targets|Targets-none)\\.cmake" \
  "/usr/include/deviceaccess/connection/(ByteArray|DeviceTable|Exceptions|IPConnection|PacketHeader)\\.h" \
  "/usr/include/deviceaccess/devices/(Device|GlobalNames|KippelVexa)\\.h" /usr/include/deviceaccess/DeviceAccessVersion\\.h \
  /usr/share/man/man3/deviceaccess\\.3\\.gz /usr/share/doc/libdeviceaccess-dev/library\\.md\\.gz \
  "/usr/share/doc/libdeviceaccess-dev/examples/enumerate/(CMakeLists\\.txt|enumerate\\.cpp)" \
  "/usr/share/doc/libdeviceaccess-dev/examples/watch-interrupts/(CMakeLists\\.txt|watch-interrupts\\.cpp)" \
  $(doc libdeviceaccess-dev)
expect_files plonder-mqtt /usr/bin/plonder-mqtt /usr/share/man/man1/plonder-mqtt\\.1\\.gz \
  /lib/systemd/system/plonder-mqtt\\.service /lib/systemd/system/plonder-mqtt@\\.service /etc/default/plonder-mqtt \
  /usr/share/doc/plonder-mqtt/README\\.Debian $(doc plonder-mqtt)
[ "$(dpkg-deb -I "${deb[plonder-mqtt]}" conffiles)" = /etc/default/plonder-mqtt ] ||
  fail "plonder-mqtt: /etc/default/plonder-mqtt is not its one conffile"
expect_files plonder-web /usr/bin/plonder-web /usr/share/man/man1/plonder-web\\.1\\.gz \
  /lib/systemd/system/plonder-web\\.service /etc/default/plonder-web $(doc plonder-web)
[ "$(dpkg-deb -I "${deb[plonder-web]}" conffiles)" = /etc/default/plonder-web ] ||
  fail "plonder-web: /etc/default/plonder-web is not its one conffile"
# Their maintainer scripts, executable, as dpkg runs them (what they do is checked under a real
# systemd by tests/service).
for package in plonder-mqtt plonder-web; do
  dpkg-deb -e "${deb[$package]}" "$work/$package.control"
  for script in postinst prerm postrm; do
    [ "$(stat -c %a "$work/$package.control/$script" 2>/dev/null)" = 755 ] ||
      fail "$package: no maintainer script $script of mode 755"
  done
done

for package in "${packages[@]}"; do
  cmp -s "${root[$package]}/usr/share/doc/$package/copyright" "$PLONDER_ROOT/packaging/copyright" ||
    fail "$package: the copyright file is not packaging/copyright"
  [ "$(zcat "${root[$package]}/usr/share/doc/$package/changelog.Debian.gz" | head -n 1)" = "plonder ($version) bookworm; urgency=medium" ] ||
    fail "$package: the changelog's first entry is not for $version"
  file "${root[$package]}/usr/share/doc/$package/changelog.Debian.gz" | grep -q 'max compression' ||
    fail "$package: changelog.Debian.gz is not compressed at -9"
done

for program in Plonder vexasim vexasim-view plonder-mqtt plonder-web; do
  path=$(find "$work/root" -path "*/usr/bin/$program")
  if readelf -d "$path" | grep -E 'RPATH|RUNPATH'; then fail "$program carries a run path"; fi
  if readelf -S "$path" | grep -q '\.debug_'; then fail "$program is not stripped"; fi
done
# --version names the packages' version, which CMake holds in one place.
project_version=${version%-1}
for program in plonder-switch vexasim vexasim-view plonder-mqtt plonder-web; do
  path=$(find "$work/root" -path "*/usr/bin/$program")
  [ "$("$path" --version 2>&1)" = "$program $project_version" ] ||
    fail "$program --version said: $("$path" --version 2>&1)"
done
for page in $(find "$work/root" -path '*/usr/share/man/man*/*.gz'); do
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
desktop=${root[plonder]}/usr/share/applications/plonder.desktop
desktop-file-validate "$desktop" || fail "desktop entry is not valid"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "${root[plonder]}/usr/bin/$exec_name" ] || fail "the desktop entry starts $exec_name, which the package lacks"
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16 32 48 64 128 256; do
  png=${root[plonder]}/usr/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
  file "$png" | grep -q "PNG image data, $size x $size," || fail "$png is not a ${size}x${size} PNG: $(file "$png")"
done

# --- the installed programs -------------------------------------------------------------------
step "the installed Plonder and plonder-switch against the installed vexasim"
mkdir "$work/session"
"$PLONDER_ROOT/scripts/lib/check-installed-programs.sh" "${root[plonder]}" "${root[vexasim]}" "$work/session" ||
  fail "the installed programs"

step "the installed plonder-mqtt against the installed vexasim and a broker"
mkdir "$work/mqtt"
"$PLONDER_ROOT/scripts/lib/check-installed-mqtt.sh" "${root[plonder-mqtt]}" "${root[vexasim]}" "$work/mqtt" ||
  fail "the installed plonder-mqtt"

step "the installed plonder-web against the installed vexasim"
mkdir "$work/web"
"$PLONDER_ROOT/scripts/lib/check-installed-web.sh" "${root[plonder-web]}" "${root[vexasim]}" "$work/web" ||
  fail "the installed plonder-web"

# --- libdeviceaccess-dev ----------------------------------------------------------------------
dev=${root[libdeviceaccess-dev]}
step "libdeviceaccess-dev: headers and examples against its files alone"
grep -qx 'prefix=/usr' "$dev$multiarch/pkgconfig/deviceaccess.pc" || fail "deviceaccess.pc does not point at /usr"
# Every installed header must compile on its own, so none needs one left out.
for header in $(cd "$dev/usr/include" && find deviceaccess -name '*.h' | sort); do
  echo "#include <$header>" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$dev/usr/include" \
    -x c++ - || fail "installed header $header does not compile on its own"
done

# The version header's macros and the library's own calls name the packages' version.
printf '%s\n' '#include <cstdio>' '#include <deviceaccess/DeviceAccessVersion.h>' \
  'int main() { std::printf("%s %d %s %d\n", DEVICEACCESS_VERSION, DEVICEACCESS_VERSION_NUMBER,' \
  '  deviceaccess::DeviceAccessVersion(), deviceaccess::DeviceAccessVersionNumber()); }' >"$work/version.cpp"
g++ -std=c++20 -Wall -Wextra -Werror "$work/version.cpp" -I"$dev/usr/include" \
  "$dev$multiarch/libdeviceaccess.a" -pthread -o "$work/version" || fail "the version header and library do not build"
IFS=. read -r major minor patch <<<"$project_version"
number=$((major * 1000000 + minor * 1000 + patch))
[ "$("$work/version")" = "$project_version $number $project_version $number" ] ||
  fail "the library's version is $("$work/version"), the packages' $project_version"

# The manual in the package is the repository's, and its page points at it and the examples.
cmp -s <(zcat "$dev/usr/share/doc/libdeviceaccess-dev/library.md.gz") "$PLONDER_ROOT/docs/library.md" ||
  fail "library.md.gz in libdeviceaccess-dev is not docs/library.md"
for named in /usr/share/doc/libdeviceaccess-dev/library.md.gz /usr/share/doc/libdeviceaccess-dev/examples/; do
  zcat "$dev/usr/share/man/man3/deviceaccess.3.gz" | sed 's/\\-/-/g' | grep -qF "$named" ||
    fail "deviceaccess(3) does not name $named"
done
# The examples are built as a user would: copied from where the package put them, so only the
# package's files can serve their includes and the library.
cp -r "$dev/usr/share/doc/libdeviceaccess-dev/examples" "$work/src"
cmake -S "$work/src/enumerate" -B "$work/enumerate" -DCMAKE_PREFIX_PATH="$dev/usr" \
  -DCMAKE_CXX_FLAGS=-Werror >"$work/enumerate.log" 2>&1 || { cat "$work/enumerate.log"; fail "configure enumerate"; }
grep -q "^DeviceAccess_DIR:PATH=$dev/" "$work/enumerate/CMakeCache.txt" ||
  fail "find_package(DeviceAccess) found a package outside the unpacked libdeviceaccess-dev"
cmake --build "$work/enumerate" -- VERBOSE=1 >>"$work/enumerate.log" 2>&1 || { cat "$work/enumerate.log"; fail "build enumerate"; }
grep -qE -- "(-I|-isystem )$dev/usr/include( |$)" "$work/enumerate.log" ||
  fail "enumerate was not compiled against the package's headers"

# deviceaccess.pc names /usr; the sysroot points pkg-config at the unpacked package instead.
PKG_CONFIG_LIBDIR=$dev$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dev cmake -S "$work/src/watch-interrupts" \
  -B "$work/watch" -DCMAKE_CXX_FLAGS=-Werror >"$work/watch.log" 2>&1 || { cat "$work/watch.log"; fail "configure watch-interrupts"; }
cmake --build "$work/watch" -- VERBOSE=1 >>"$work/watch.log" 2>&1 || { cat "$work/watch.log"; fail "build watch-interrupts"; }
grep -q -- "$dev$multiarch/libdeviceaccess.a\|-L$dev$multiarch" "$work/watch.log" ||
  fail "watch-interrupts was not linked against the package's library"

# --help answers with the usage, without a daemon and without trying to reach one.
for example in "$work/enumerate/enumerate" "$work/watch/watch-interrupts"; do
  timeout 10 "$example" --help >"$work/help.out" 2>&1 || fail "${example##*/} --help exited with $?: $(cat "$work/help.out")"
  grep -q '^usage: ' "$work/help.out" || fail "${example##*/} --help printed: $(cat "$work/help.out")"
done

# A user's programs with names and folders of their own, against the package's files alone.
"$PLONDER_ROOT/tests/packages/library-clash-test.sh" "$dev" /usr "$work/clash" >"$work/clash.log" 2>&1 ||
  { cat "$work/clash.log"; fail "a program with names or folders of its own beside libdeviceaccess-dev"; }

step "run the examples against the installed vexasim"
"${root[vexasim]}/usr/bin/vexasim" --port 0 --control-port 0 --quiet >"$work/vexasim.out" 2>&1 &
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

# --- cmake --install --------------------------------------------------------------------------
step "cmake --install into a prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install"
for file in bin/Plonder bin/vexasim bin/vexasim-view share/man/man1/Plonder.1.gz include/deviceaccess/devices/KippelVexa.h \
  share/doc/plonder/copyright; do
  [ -e "$prefix/$file" ] || fail "cmake --install lacks $file"
done
grep -qx "prefix=$prefix" "$(find "$prefix" -name deviceaccess.pc)" || fail "the installed deviceaccess.pc does not point at $prefix"

echo "check-install: $(cat "$work/debs" | xargs -n 1 basename | xargs) OK"
