#!/usr/bin/env bash
# Measures what a newcomer waits for: from `git clone` of this repository's HEAD to the Plonder
# window mapped on the virtual display that scripts/run starts, with every package present and no
# compiler cache. Prints the seconds, then stops scripts/run by its process id and removes the clone.
# Usage: time-to-window.sh [CLONE_DIR]    (CLONE_DIR: one that does not exist yet, or is empty)
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"

# A CLONE_DIR given must not exist or be empty: the script deletes only what it made, the directory
# itself too where it made that.
if [ $# -gt 0 ]; then
  clone=$1
  if [ -e "$clone" ] && { [ ! -d "$clone" ] || [ -n "$(ls -A -- "$clone")" ]; }; then
    echo "time-to-window: $clone exists and is not an empty directory; give a new or empty one" >&2
    exit 2
  fi
  made_dir=$([ -d "$clone" ] && echo false || echo true)
  mkdir -p -- "$clone"
else
  clone=$(mktemp -d "${TMPDIR:-/tmp}/plonder-clone.XXXXXX")
  made_dir=true
fi
clone=$(cd -- "$clone" && pwd -P)
log=$(mktemp "${TMPDIR:-/tmp}/plonder-time.XXXXXX")
run_pid=""
cleanup() {
  trap - INT TERM HUP
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if $made_dir; then
    rm -rf -- "$clone"
  else
    find "$clone" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
  fi
  rm -f -- "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

start=$(date +%s.%N)
git clone -q "$PLONDER_ROOT" "$clone"
# The clean-up stops scripts/run with TERM, on which it stops its build or the programs it started.
env -u DISPLAY -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
  PLONDER_SCREENSHOT="$clone/screen.png" "$clone/scripts/run" >"$log" 2>&1 &
run_pid=$!

display=""
until [ -n "$display" ] && DISPLAY=$display xdotool search --onlyvisible --name '^Plonder' >/dev/null 2>&1; do
  kill -0 "$run_pid" 2>/dev/null || { cat "$log"; echo "time-to-window: scripts/run ended" >&2; exit 1; }
  [ -n "$display" ] || display=$(sed -n 's/^start: no usable display; Plonder runs on the virtual display \(:[0-9]*\)\.$/\1/p' "$log")
  sleep 0.2
done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "time-to-window: %.1f s from git clone to the window\n", e - s }'
