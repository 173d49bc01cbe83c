#!/usr/bin/env bash
# Starts Plonder against a device daemon on 127.0.0.1:4223: a daemon already listening there is
# used as it is, otherwise vexasim is started, its output shows the sockets switching, and its lamp
# panel vexasim-view opens beside the Plonder window. plonder-web serves the page for the same
# daemon on loopback (port 8423, or a free one when that is taken), and the script prints its
# address. Without a usable display the windows run on a
# private Xvfb, one click on "C On" is made through X, a screenshot is saved, and the script runs
# until interrupted. Ctrl-C or SIGTERM stops what this script started, by process id, and nothing
# else.
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"

BUILD=${PLONDER_BUILD_DIR:-$PLONDER_ROOT/build/run}
PLONDER=$BUILD/app/Plonder
VEXASIM=$BUILD/sim/vexasim
VIEW=$BUILD/sim/view/vexasim-view
WEB=$BUILD/web/plonder-web
WEB_PORT=8423
# Plonder's client area spans x 446 to 696 from y 281; the panel (310 wide) stands right of it.
VIEW_GEOMETRY=+710+281
C_ON_BUTTON=(531 405)
DAEMON_PORT=4223

started=()
workdir=$(mktemp -d "${TMPDIR:-/tmp}/plonder-run.XXXXXX")
# The script's own error output: a trap runs inside whatever command it interrupts, with that
# command's redirections (a spawn's output file, say), and its words are for the terminal.
exec {run_errors}>&2

stop_started() {
  trap - INT TERM HUP EXIT
  local index pid pids=("${started[@]}")
  # A signal can come between a spawn's fork and the line that records its process id; the
  # shell's list of background jobs has it already.
  for pid in $(jobs -p); do
    [[ " ${started[*]} " == *" $pid "* ]] || pids+=("$pid")
  done
  for ((index = ${#pids[@]} - 1; index >= 0; index--)); do
    pid=${pids[index]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
stopped_by() {
  echo "start: SIG$1 received: stopping what it started" >&"$run_errors"
  stop_started
  exit "$2"
}
trap 'stopped_by INT 130' INT
trap 'stopped_by TERM 143' TERM
trap 'stopped_by HUP 129' HUP
trap stop_started EXIT

# Runs a program in the background as a child of this script, so that $! is its own process id.
spawn() {
  (
    trap - INT TERM EXIT
    exec {run_errors}>&-
    exec "$@"
  ) &
  started+=($!)
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "start: $what did not happen within $seconds s" >&2
      return 1
    fi
    sleep 0.1
  done
}

if listening "$DAEMON_PORT"; then
  echo "start: a device daemon already listens on 127.0.0.1:$DAEMON_PORT; Plonder uses it."
else
  # The control channel goes to a free port so that nothing else on the machine is in the way; the
  # first line of the simulator's output names it. Its output goes to a file, which tail shows on
  # the terminal and the script reads.
  : >"$workdir/vexasim.out"
  spawn "$VEXASIM" --host 127.0.0.1 --port "$DAEMON_PORT" --control-port 0 >"$workdir/vexasim.out"
  vexasim_pid=$!
  spawn tail -n +1 -f --pid="$vexasim_pid" "$workdir/vexasim.out"
  # Its first line says it listens; a vexasim that ends first could not have the port, which
  # another daemon (a second scripts/run, say) may have taken since the check above: then that one
  # is used.
  control_known() { grep -q '^listening .* control [0-9]' "$workdir/vexasim.out" || ! kill -0 "$vexasim_pid" 2>/dev/null; }
  wait_until "vexasim naming its control port" 30 control_known
  control_port=$(sed -n 's/^listening .* control \([0-9]*\)$/\1/p' "$workdir/vexasim.out" | head -n1)
  if [ -z "$control_port" ]; then
    if kill -0 "$vexasim_pid" 2>/dev/null || ! listening "$DAEMON_PORT"; then
      echo "start: vexasim did not start" >&2
      exit 1
    fi
    echo "start: another device daemon began listening on 127.0.0.1:$DAEMON_PORT meanwhile; Plonder uses it."
  fi
fi

virtual=false
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  virtual=true
  spawn Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$workdir/display" >/dev/null 2>&1
  display_known() { grep -q '^[0-9]' "$workdir/display"; }
  wait_until "Xvfb reporting its display" 30 display_known
  export DISPLAY=":$(head -n1 "$workdir/display")"
  echo "start: no usable display; Plonder runs on the virtual display $DISPLAY."
fi

spawn "$PLONDER"
plonder_pid=$!
if [ -n "${control_port:-}" ]; then
  spawn "$VIEW" --control-port "$control_port" --geometry "$VIEW_GEOMETRY"
fi

# The page, on loopback and without a password: for the users of this machine, as the window is.
# Its timers are kept in the build directory.
if [ -x "$WEB" ]; then
  web_port=$WEB_PORT
  listening "$web_port" && web_port=0
  : >"$workdir/web.out"
  spawn "$WEB" --host 127.0.0.1 --port "$DAEMON_PORT" --listen 127.0.0.1 --listen-port "$web_port" \
    --state-dir "$BUILD/web-state" >"$workdir/web.out" 2>&1
  web_pid=$!
  serving() { grep -q 'serving http' "$workdir/web.out" || ! kill -0 "$web_pid" 2>/dev/null; }
  if wait_until "plonder-web naming its address" 30 serving && grep -q 'serving http' "$workdir/web.out"; then
    echo "start: the page for phones and browsers on this machine: $(grep -o 'http[^ ]*' "$workdir/web.out" | head -n 1)"
  else
    echo "start: plonder-web did not start: $(tr '\n' ' ' <"$workdir/web.out")" >&2
  fi
else
  echo "start: no $WEB in this build; the page is not served."
fi

if $virtual; then
  screenshot=${PLONDER_SCREENSHOT:-$PLONDER_ROOT/build/plonder-screen.png}
  shown() { xdotool search --onlyvisible --name '^Plonder' >/dev/null 2>&1 || ! kill -0 "$plonder_pid" 2>/dev/null; }
  wait_until "the window appearing" 30 shown || true
  if [ -n "${control_port:-}" ]; then
    # One real click, so that the picture shows what a press does: socket C on in the panel.
    # By its class: its title has a non-ASCII dash, which has no WM_NAME without a UTF-8 locale.
    view_shown() { xdotool search --onlyvisible --classname '^vexasim-view$' >/dev/null 2>&1; }
    wait_until "the lamp panel appearing" 30 view_shown || true
    sleep 0.5
    xdotool mousemove "${C_ON_BUTTON[@]}" click 1
    pressed() { grep -q 'C *On *held' "$workdir/vexasim.out" || ! kill -0 "$plonder_pid" 2>/dev/null; }
    wait_until "the simulator seeing the click" 30 pressed || true
  fi
  sleep 0.5
  if import -window root "$screenshot" 2>"$workdir/import.err"; then
    echo "start: screenshot of the virtual display saved to $screenshot"
  else
    echo "start: no screenshot saved to $screenshot: $(tr '\n' ' ' <"$workdir/import.err")" >&2
  fi
  echo "start: running until interrupted (Ctrl-C or SIGTERM)."
fi

status=0
wait "$plonder_pid" || status=$?
exit "$status"
