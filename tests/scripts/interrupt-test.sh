#!/usr/bin/env bash
# scripts/run interrupted in each of its phases leaves no process of its own behind: Ctrl-C (SIGINT
# to its whole process group, as a terminal sends it) and SIGTERM (to the script alone) while it
# installs packages, configures, builds, waits for the window and runs. The install is let finish
# (an interrupted dpkg can break the package database), and the script stops after it.
#
# It runs the scripts of this checkout in a scratch checkout in the build directory whose project is
# a stub (stub-CMakeLists.txt): its configure and build linger in a `sleep` for those phases, and
# otherwise put the real programs in place. apt-get and dpkg-query are stubs on PATH; the real ones
# never run. Also run through a symbolic link with CDPATH=. exported and no locale, which must
# change nothing.
# Every process the run starts inherits a tag in its environment; after the script has ended, the
# process table must hold none. In a network namespace of its own, so port 4223 is free.
# Usage: interrupt-test.sh SOURCE_DIR WORK_DIR PLONDER VEXASIM VEXASIM_VIEW PLONDER_WEB
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "$0")")/testlib.sh"
in_private_network "$@"

source_dir=$1 work=$2
export STUB_PLONDER=$3 STUB_VEXASIM=$4 STUB_VIEW=$5 STUB_WEB=$6
tests_dir=$(dirname -- "$(readlink -f -- "$0")")

rm -rf "$work"
root=$work/checkout
mkdir -p "$root" "$work/bin" "$work/marks"
cp -r "$source_dir/scripts" "$root/"
cp "$tests_dir/stub-CMakeLists.txt" "$root/CMakeLists.txt"
cp "$tests_dir/stub-project.sh" "$root/"
ln -s "$root/scripts/run" "$work/run-link"
export STUB_MARKS=$work/marks
# The daemon of the "other run" in the race case carries no tag; it goes whatever happens.
trap 'kill "$(cat "$work/marks/other-daemon" 2>/dev/null)" 2>/dev/null || true' EXIT

# Every package counts as installed, but in the install phase as missing.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
[ "$STUB_PHASE" = install ] && echo not-installed || echo installed
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
case " $* " in
  *" install "*)
    touch "$STUB_MARKS/install"
    sleep 3
    touch "$STUB_MARKS/install-finished" ;;
esac
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

# arrived PHASE: whether the run has reached PHASE.
arrived() {
  case $1 in
    running | race) grep -q '^start: running until interrupted' "$work/run.out" ;;
    *) [ -e "$work/marks/$1" ] ;;
  esac
}

failures=0
# interrupt PHASE SIGNAL
interrupt() {
  local phase=$1 signal=$2 tag="PLONDER_INTERRUPT_TAG=$$-$1-$2" pid status=0 expected left
  rm -rf "${work:?}/marks/"* "$root/build"
  set -m
  env -u DISPLAY -u LANG -u LC_ALL -u LC_CTYPE "$tag" STUB_PHASE="$phase" PATH="$work/bin:$PATH" CDPATH=. PLONDER_SCREENSHOT="$work/no-such-folder/screen.png" \
    "$work/run-link" >"$work/run.out" 2>&1 &
  pid=$!
  set +m
  # The run bounds each of its own steps (30 s at most each); a loaded machine can take longer than
  # a minute for the configure, the build and the start together. So the wait is for the phase or
  # the run's end, with room for all of its steps.
  if ! until_true 300 eval 'arrived "$phase" || ! kill -0 "$pid" 2>/dev/null' || ! arrived "$phase"; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    kill_tagged "$tag"
    cat "$work/run.out" >&2
    fail "scripts/run did not reach the $phase phase"
  fi
  case $signal in
    INT) kill -INT -- "-$pid" ;; # as Ctrl-C on a terminal: the whole foreground process group
    *) kill "-$signal" "$pid" ;;
  esac
  if ! until_true 30 eval '! kill -0 "$pid" 2>/dev/null'; then
    echo "scripts/run still running 30 s after SIG$signal in the $phase phase" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  case $signal in INT) expected=130 ;; TERM) expected=143 ;; HUP) expected=129 ;; esac
  # What the signal's delivery still has in flight gets a moment; a process left behind stays.
  until_true 3 test -z "$(tagged_processes "$tag")" || true
  left=$(tagged_processes "$tag")
  kill_tagged "$tag"
  local faults=()
  [ "$status" = "$expected" ] || faults+=("exit status $status, expected $expected")
  [ -z "$left" ] || faults+=("left running: $(tr '\n' ';' <<<"$left")")
  grep -q "SIG$signal" "$work/run.out" || faults+=("no word of SIG$signal")
  # The page's address, printed before the run waits.
  if [ "$phase" = running ] && ! grep -qE '^start: the page for phones and browsers on this machine: http://127\.0\.0\.1:[0-9]+/$' "$work/run.out"; then
    faults+=("no word of the page's address")
  fi
  # Without a locale (a Debian container's default) the panel's title has no WM_NAME; it must be
  # found all the same, as every step of the start.
  if [ "$phase" = running ] && grep -q 'did not happen' "$work/run.out"; then
    faults+=("$(grep 'did not happen' "$work/run.out" | tr '\n' ' ')")
  fi
  # The screenshot goes to a folder that does not exist: the run must say it saved none.
  if [ "$phase" = running ] && ! grep -q '^start: no screenshot saved to ' "$work/run.out"; then
    faults+=("no word of the screenshot it could not save")
  fi
  if [ "$phase" = install ]; then
    [ -e "$work/marks/install-finished" ] || faults+=("apt-get was not let finish")
    [ ! -e "$root/build/run/CMakeCache.txt" ] || faults+=("it went on to configure after the install")
  fi
  if [ ${#faults[@]} -eq 0 ]; then
    echo "ok: SIG$signal in the $phase phase"
  else
    failures=$((failures + 1))
    echo "FAIL: SIG$signal in the $phase phase: $(printf '%s; ' "${faults[@]}")" >&2
    sed 's/^/    /' "$work/run.out" >&2
  fi
}

# Two scripts/run at once: the vexasim of this one finds the port taken after the script saw it free;
# the run uses the daemon that took it and runs on.
interrupt race TERM
other=$(cat "$work/marks/other-daemon" 2>/dev/null || true)
if [ -n "$other" ]; then
  kill "$other" 2>/dev/null || true
fi
if ! grep -q 'another device daemon began listening' "$work/run.out"; then
  failures=$((failures + 1))
  echo "FAIL: a vexasim that lost the port to another daemon: no word of using that daemon" >&2
fi

for phase in install configure build window running; do
  for signal in INT TERM; do
    interrupt "$phase" "$signal"
  done
done
interrupt build HUP
[ $failures -eq 0 ] || fail "$failures of 12 interruptions left scripts/run's processes or state wrong"
echo "scripts/run stopped everything it started in every phase"
