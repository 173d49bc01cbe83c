#!/usr/bin/env bash
# Runs the programs of the installed packages as a user would: vexasim on the daemon's port 4223,
# then Plonder, which has that port built in, on a private Xvfb, as a user who is not root. Checks
# that the window is shown, that the daemon received the six set-up requests and that the board's
# press lock is in /run/lock with mode 644, then that plonder-switch, with its built-in defaults,
# switches socket C on and off. Runs in a network namespace of its own,
# so port 4223 is free and a daemon on this machine is neither used nor disturbed.
# Usage: check-installed-programs.sh PLONDER_ROOT VEXASIM_ROOT WORKDIR
#   (each ROOT a directory the package was unpacked into)
set -euo pipefail

source "$(dirname -- "$(readlink -f -- "$0")")/checklib.sh"
in_private_network "$@"

plonder_root=$1 vexasim_root=$2 work=$3
log=$work/vexasim.jsonl
trap end_started EXIT
fail() {
  echo "check-installed-programs: FAIL: $*" >&2
  exit 1
}

start_vexasim "$vexasim_root/usr/bin/vexasim" "$work/vexasim.out" --port 4223 --log "$log" && [ "$port" = 4223 ] ||
  fail "the installed vexasim did not listen on 4223: $(cat "$work/vexasim.out")"

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
started $!
exec 5>&-
until_true 30 grep -q '^[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
export DISPLAY=:$(head -n 1 "$work/display")

# The window as a desktop user starts it: where this check runs as root, as nobody, with a home
# of its own (its press lock is then another user's file for plonder-switch below); otherwise as
# the user who runs the check.
as_desktop_user=()
if real_root; then
  mkdir -p "$work/home"
  chown nobody: "$work/home"
  as_desktop_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/home")
fi
"${as_desktop_user[@]}" "$plonder_root/usr/bin/Plonder" >"$work/plonder.out" 2>&1 &
plonder_pid=$!
started "$plonder_pid"
window_shown() { [ -n "$(xdotool search --onlyvisible --name '^Plonder schalten$' 2>/dev/null)" ]; }
until_true 30 window_shown || fail "the installed Plonder showed no window: $(cat "$work/plonder.out")"

set_up_requests() {
  sed -nE 's/.*"dir":"in".*"fid":3,.*"payload":"([0-9a-f]+)".*/\1/p' "$log" | tr '\n' ' '
}
expected="61016f00 61026f00 61046f00 61086f00 62016f00 62026f00 "
# Polled through a function, so that each try reads the log afresh.
set_up_complete() { [ "$(set_up_requests)" = "$expected" ]; }
until_true 10 set_up_complete ||
  fail "the daemon received these set-up requests: '$(set_up_requests)', expected '$expected'"
kill -0 "$plonder_pid" 2>/dev/null || fail "Plonder ended: $(cat "$work/plonder.out")"

# The board's press lock, which the window took around its set-up: readable by every user, so
# that plonder-switch and the bridge, as other users, can take it too.
lock=/run/lock/plonder-127.0.0.1-4223-b6E.lock
[ "$(stat -c '%a %U' "$lock" 2>&1)" = "644 $(real_root && echo nobody || id -un)" ] ||
  fail "the press lock after the window's set-up: $(stat -c '%a %U' "$lock" 2>&1), expected mode 644 and the window's user"

[ "$(socket_c "$control_port")" = false ] || fail "socket C is not off before plonder-switch: $(socket_c "$control_port")"
for state in on off; do
  timeout 30 "$plonder_root/usr/bin/plonder-switch" c "$state" >"$work/switch.out" 2>&1 ||
    fail "plonder-switch c $state exited with $?: $(cat "$work/switch.out")"
  expected_c=$([ "$state" = on ] && echo true || echo false)
  [ "$(socket_c "$control_port")" = "$expected_c" ] || fail "after plonder-switch c $state, socket C is '$(socket_c "$control_port")'"
done

# The board's record beside the lock, made by the first press above: every user of the board can
# read and update it, the window's user a record another user made too.
record=/run/lock/plonder-127.0.0.1-4223-b6E.record
[ "$(stat -c '%a' "$record" 2>&1)" = 666 ] || fail "the record after plonder-switch: $(stat -c '%a %U' "$record" 2>&1), expected mode 666"
"${as_desktop_user[@]}" timeout 30 "$plonder_root/usr/bin/plonder-switch" c on >"$work/switch.out" 2>&1 ||
  fail "plonder-switch c on as the window's user exited with $?: $(cat "$work/switch.out")"
timeout 30 "$plonder_root/usr/bin/plonder-switch" --status >"$work/status.out" 2>&1 ||
  fail "plonder-switch --status exited with $?: $(cat "$work/status.out")"
grep -qE '^C  on   since [0-9:]+  by plonder-switch$' "$work/status.out" ||
  fail "plonder-switch --status after the window's user's press printed: $(cat "$work/status.out")"

echo "check-installed-programs: the installed Plonder showed its window and set up the board, and plonder-switch switched socket C on and off and showed it in its --status, through the installed vexasim"
