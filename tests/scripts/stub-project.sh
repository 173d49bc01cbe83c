#!/usr/bin/env bash
# The stand-in for the project's build in interrupt-test.sh: scripts/run configures and builds it as
# it does the real one. STUB_PHASE says where it lingers: "configure" or "build" sleeps there (a
# child of cmake, and of make in the build, as a compiler would be); otherwise the build links the
# real programs into place, with a Plonder that shows no window for "window", and for "race" a
# vexasim that loses port 4223 to another daemon started just before it (a second scripts/run, say),
# whose process id it leaves in STUB_MARKS/other-daemon.
# Usage: stub-project.sh configure|build BUILD_DIR
set -euo pipefail
step=$1 build=$2
if [ "${STUB_PHASE:-}" = "$step" ]; then
  touch "$STUB_MARKS/$step"
  exec sleep 300
fi
[ "$step" = build ] || exit 0
mkdir -p "$build/app" "$build/sim/view" "$build/web"
rm -f "$build/sim/vexasim"
if [ "${STUB_PHASE:-}" = race ]; then
  printf '#!/bin/sh\nenv -u PLONDER_INTERRUPT_TAG "%s" --port 4223 --control-port 0 --quiet >/dev/null 2>&1 &\necho $! >"%s/other-daemon"\nsleep 1\nexec "%s" "$@"\n' \
    "$STUB_VEXASIM" "$STUB_MARKS" "$STUB_VEXASIM" >"$build/sim/vexasim"
  chmod +x "$build/sim/vexasim"
else
  ln -s "$STUB_VEXASIM" "$build/sim/vexasim"
fi
ln -sfn "$STUB_VIEW" "$build/sim/view/vexasim-view"
ln -sfn "$STUB_WEB" "$build/web/plonder-web"
rm -f "$build/app/Plonder"
if [ "${STUB_PHASE:-}" = window ]; then
  printf '#!/bin/sh\ntouch "%s/window"\nexec sleep 300\n' "$STUB_MARKS" >"$build/app/Plonder"
  chmod +x "$build/app/Plonder"
else
  ln -s "$STUB_PLONDER" "$build/app/Plonder"
fi
