# Shared by scripts/run and scripts/test: where the repository is, and the Debian packages the
# project needs, installed when missing (as root: one apt-get update, then exactly what is missing).

PLONDER_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
export PLONDER_ROOT

PLONDER_PACKAGES=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk2.0-dev
  libasio-dev libcxxopts-dev nlohmann-json3-dev
  xvfb xdotool x11-utils imagemagick xclip
  clang libclang-rt-14-dev
  valgrind
  librsvg2-bin dpkg-dev file desktop-file-utils groff-base binutils
)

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
