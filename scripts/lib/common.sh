# Shared by scripts/run and scripts/test: where the repository is, and the Debian packages the
# project needs, installed when missing (as root: one apt-get update, then exactly what is missing).
# Every Debian package the project uses goes into one of the two lists below.

PLONDER_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
export PLONDER_ROOT

# What scripts/run needs to build Plonder and vexasim and to show the window, on a virtual display
# when there is no usable one (Xvfb, xdpyinfo, xdotool, import).
PLONDER_RUN_PACKAGES=(
  cmake g++ make pkg-config
  libgtk2.0-dev
  libasio-dev libcxxopts-dev nlohmann-json3-dev
  xvfb x11-utils xdotool imagemagick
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
  librsvg2-bin dpkg-dev file desktop-file-utils groff-base binutils
  lintian iproute2
  openbox
)

# The programs that scripts/run and scripts/test, and the tests themselves, start by name (the
# compilers and build tools CMake found are taken from each build's cache). The package check
# (scripts/lib/check-packages.sh) looks each one up on PATH and proves that the lists install it,
# so a program added to a script or test belongs here too.
PLONDER_RUN_PROGRAMS=(cmake Xvfb xdpyinfo xdotool import tail)
PLONDER_TEST_PROGRAMS=(
  ctest cpack g++ clang clang++ valgrind
  xclip xprop xwininfo ss
  rsvg-convert dpkg-shlibdeps dpkg-deb desktop-file-validate file groff readelf ldd
  dpkg-buildflags dpkg-architecture gzip strip lintian ip unshare openbox
)

# The configuration scripts/run builds: only the programs it starts (Plonder, vexasim and
# vexasim-view), without tests, benchmarks or the packaging rules, so that it needs nothing from
# the test list. Built for a quick start: optimised but without debug information (which costs a
# third of the compile time), and as a unity build (each target's sources compiled together, so
# Asio's and the JSON library's headers are parsed once a target instead of once a file: about
# half the compile time). build/normal is the build to debug.
PLONDER_RUN_CMAKE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON
  -DPLONDER_BUILD_TESTS=OFF -DPLONDER_BUILD_BENCH=OFF -DPLONDER_BUILD_FUZZ=OFF -DPLONDER_PACKAGING=OFF
)
PLONDER_RUN_TARGETS=(Plonder vexasim vexasim-view)

plonder_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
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
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# plonder_build DIR [cmake options...]: configure once and build everything into DIR.
plonder_build() {
  local dir=$1
  shift
  cmake -S "$PLONDER_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# plonder_build_run DIR: configures DIR as scripts/run does and builds only the programs it starts.
plonder_build_run() {
  local dir=$1
  cmake -S "$PLONDER_ROOT" -B "$dir" "${PLONDER_RUN_CMAKE_OPTIONS[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "${PLONDER_RUN_TARGETS[@]}"
}
