#!/usr/bin/env bash
# The stand-in for the project's build in interrupt-test.sh: scripts/run configures and builds it as
# it does the real one. STUB_PHASE says where it lingers: "configure" or "build" sleeps there (a
# child of cmake, and of make in the build, as a compiler would be); otherwise the build links the
# real programs into place, with a Plonder that shows no window for "window".
# Usage: stub-project.sh configure|build BUILD_DIR
set -euo pipefail
step=$1 build=$2
if [ "${STUB_PHASE:-}" = "$step" ]; then
  touch "$STUB_MARKS/$step"
  exec sleep 300
fi
[ "$step" = build ] || exit 0
mkdir -p "$build/app" "$build/sim/view"
ln -sfn "$STUB_VEXASIM" "$build/sim/vexasim"
ln -sfn "$STUB_VIEW" "$build/sim/view/vexasim-view"
rm -f "$build/app/Plonder"
if [ "${STUB_PHASE:-}" = window ]; then
  printf '#!/bin/sh\ntouch "%s/window"\nexec sleep 300\n' "$STUB_MARKS" >"$build/app/Plonder"
  chmod +x "$build/app/Plonder"
else
  ln -s "$STUB_PLONDER" "$build/app/Plonder"
fi
