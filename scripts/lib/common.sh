# Shared by scripts/run and scripts/test: where the repository is, and the Debian packages the
# project needs, installed when missing (as root: one apt-get update, then exactly what is missing).
# Every Debian package the project uses goes into one of the two lists below.

# The script's own path resolved (it may be run through a symbolic link), and CDPATH kept out of cd,
# which would otherwise print the directory it found and make PLONDER_ROOT two lines.
PLONDER_ROOT=$(CDPATH='' cd -- "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/../.." >/dev/null && pwd -P)
export PLONDER_ROOT
unset CDPATH
source "$PLONDER_ROOT/scripts/lib/children.sh"
plonder_trap_signals

# What scripts/run needs to build Plonder and vexasim and to show the window, on a virtual display
# when there is no usable one (Xvfb, xdpyinfo, xdotool, import); librsvg2-bin and imagemagick also
# render the web page's icon in every build (web/Page.cmake); plonder-web beside it
# (libmicrohttpd-dev to build it, libmicrohttpd12 to run it).
PLONDER_RUN_PACKAGES=(
  cmake g++ make pkg-config
  libgtk2.0-dev
  libasio-dev libcxxopts-dev nlohmann-json3-dev libmosquitto-dev libssl-dev libsystemd-dev
  libmicrohttpd-dev libmicrohttpd12
  xvfb x11-utils xdotool imagemagick librsvg2-bin
)

# Everything else scripts/test needs: test and benchmark libraries, the programs the tests run,
# the sanitizer and fuzzing compilers, valgrind, and the tools that build and check the package.
# llvm and lld: CMake takes llvm-ar, llvm-nm and ld.lld as the clang build's tools wherever they
# are installed, so listing them gives the fuzzing build the same tools on every machine.
# scripts/test installs both lists.
PLONDER_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libxtst-dev
  xclip locales-all
  clang libclang-rt-14-dev
  llvm lld
  valgrind
  git
  dpkg-dev file desktop-file-utils groff-base binutils
  lintian iproute2
  openbox
  mosquitto mosquitto-clients openssl systemd curl
  mmdebstrap systemd-container
  chromium chromium-driver python3-selenium
)

# The programs that scripts/run and scripts/test, and the tests themselves, start by name (the
# compilers and build tools CMake found are taken from each build's cache). The package check
# (scripts/lib/check-packages.sh) looks each one up on PATH and proves that the lists install it,
# so a program added to a script or test belongs here too.
PLONDER_RUN_PROGRAMS=(cmake Xvfb xdpyinfo xdotool import tail readlink)
PLONDER_TEST_PROGRAMS=(
  ctest cpack g++ clang clang++ valgrind
  xclip xprop xwininfo ss
  rsvg-convert dpkg-shlibdeps dpkg-deb desktop-file-validate file groff readelf ldd
  dpkg-buildflags dpkg-architecture gzip strip lintian ip unshare openbox
  awk timeout pkg-config
  mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd openssl systemd-analyze curl
  mmdebstrap systemd-nspawn nsenter setpriv
  chromium chromedriver
)

# The browser tests' packages from the npm registry (axe-core, the accessibility rules injected into
# the page), installed into build/npm, where tests/web/BrowserTests.cmake looks for them. Pinned, so
# that a new release's rules do not fail a run that changed nothing. npm itself comes from
# Debian's package when the machine has none (this machine's Node.js may bring its own).
PLONDER_TEST_NPM_PACKAGES=(axe-core@4.14.1)
PLONDER_NPM_DIR="$PLONDER_ROOT/build/npm"

# The configuration scripts/run builds: only the programs it starts (Plonder, vexasim,
# vexasim-view and plonder-web), without tests, benchmarks or the packaging rules, so that it needs nothing from
# the test list. Built for a quick start: optimised but without debug information (which costs a
# third of the compile time), and as a unity build (each target's sources compiled together, so
# Asio's and the JSON library's headers are parsed once a target instead of once a file: about
# half the compile time). build/normal is the build to debug.
PLONDER_RUN_CMAKE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON
  -DPLONDER_BUILD_TESTS=OFF -DPLONDER_BUILD_BENCH=OFF -DPLONDER_BUILD_FUZZ=OFF -DPLONDER_PACKAGING=OFF
)
PLONDER_RUN_TARGETS=(Plonder vexasim vexasim-view plonder-web)

# A package counts as installed by its installed status alone: one on hold ("hold ok installed") is
# there, and asking apt-get for it again would change nothing.
plonder_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing ${missing[*]}" >&2
  plonder_child_to_the_end apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive plonder_child_to_the_end \
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# plonder_install_npm NAME@VERSION ...: each package into $PLONDER_NPM_DIR unless that version is
# there already.
plonder_install_npm() {
  local missing=() package name version installed
  for package in "$@"; do
    name=${package%@*} version=${package##*@}
    installed=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$PLONDER_NPM_DIR/node_modules/$name/package.json" 2>/dev/null)
    [ "$installed" = "$version" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  command -v npm >/dev/null || plonder_install_missing npm || return
  echo "Installing ${missing[*]} from the npm registry into $PLONDER_NPM_DIR" >&2
  mkdir -p "$PLONDER_NPM_DIR"
  plonder_child_to_the_end npm install --prefix "$PLONDER_NPM_DIR" --no-save --no-audit --no-fund --loglevel=error \
    "${missing[@]}" >&2
}

# plonder_build DIR [cmake options...] [--target TARGET...]: configure once and build into DIR
# everything, or only the targets named after --target.
plonder_build() {
  local dir=$1 options=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != --target ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  plonder_fresh_build_dir "$dir"
  plonder_child cmake -S "$PLONDER_ROOT" -B "$dir" "${options[@]}" >/dev/null || return
  plonder_child cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

# plonder_build_run DIR: configures DIR as scripts/run does and builds only the programs it starts.
plonder_build_run() {
  local dir=$1
  plonder_fresh_build_dir "$dir"
  plonder_child cmake -S "$PLONDER_ROOT" -B "$dir" "${PLONDER_RUN_CMAKE_OPTIONS[@]}" >/dev/null || return
  plonder_child cmake --build "$dir" -j "$(nproc)" --target "${PLONDER_RUN_TARGETS[@]}"
}

# plonder_fresh_build_dir DIR: a build directory configured for a checkout at another path (one
# copied or moved) is one CMake refuses to use ("CMakeCache.txt directory is different"); its cache
# and CMake's files go, so that DIR is configured afresh for this checkout.
plonder_fresh_build_dir() {
  local dir=$1 cache=$1/CMakeCache.txt built_in source_dir
  [ -f "$cache" ] || return 0
  built_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if [ "$(cd -- "$built_in" 2>/dev/null && pwd -P)" != "$(cd -- "$dir" && pwd -P)" ] ||
    [ "$(cd -- "$source_dir" 2>/dev/null && pwd -P)" != "$PLONDER_ROOT" ]; then
    echo "$plonder_script_name: $dir was configured for the checkout at ${source_dir:-another path}; configuring it afresh" >&2
    rm -rf -- "$cache" "$dir/CMakeFiles"
  fi
}
