#!/usr/bin/env bash
# Measures what a newcomer waits for: from `git clone` of this repository's HEAD to the Plonder
# window mapped on the virtual display that scripts/run starts, with every package present and no
# compiler cache. Prints the seconds, then stops scripts/run by its process id and removes the clone.
# Usage: time-to-window.sh [CLONE_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

clone=${1:-$(mktemp -d "${TMPDIR:-/tmp}/plonder-clone.XXXXXX")}
log=$(mktemp "${TMPDIR:-/tmp}/plonder-time.XXXXXX")
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$clone" "$log"
}
trap cleanup EXIT

start=$(date +%s.%N)
rm -rf "$clone"
git clone -q "$PLONDER_ROOT" "$clone"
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
