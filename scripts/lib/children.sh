# Sourced (through common.sh) by every script that starts long-running children: builds, test runs,
# apt-get. Bash defers a trap until the command in the foreground ends, and an untrapped signal
# ends bash alone: either way `cmake --build`'s make and compilers would build on as orphans. So
# plonder_child runs each child in a process group of its own and waits for it with the wait
# builtin, which a signal interrupts; on INT, TERM or HUP the script stops every group it started,
# says so and exits with 128 + the signal's number. apt-get and dpkg are the exception: an
# interrupted dpkg can leave the machine's package database broken, so they are let finish (a group
# of their own also keeps the terminal's Ctrl-C from reaching them), and the script stops after.

plonder_script_name=$(basename -- "$0")
plonder_child_groups=()
plonder_child_protected=false
plonder_pending_signal=""

# plonder_stop_children: TERM to every child's whole process group, then KILL to what is left
# after 10 s; returns once none of their processes runs.
plonder_stop_children() {
  local pgid deadline
  for pgid in "${plonder_child_groups[@]}"; do
    kill -TERM -- "-$pgid" 2>/dev/null || true
  done
  for pgid in "${plonder_child_groups[@]}"; do
    wait "$pgid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while kill -0 -- "-$pgid" 2>/dev/null; do
      if ((SECONDS >= deadline)); then
        kill -KILL -- "-$pgid" 2>/dev/null || true
      fi
      sleep 0.1
    done
  done
  plonder_child_groups=()
}

plonder_on_signal() {
  local name=$1 number=$2
  if $plonder_child_protected; then
    plonder_pending_signal=${plonder_pending_signal:-$name}
    echo "$plonder_script_name: SIG$name received: apt-get is let finish (an interrupted dpkg can leave the package database broken), then $plonder_script_name stops" >&2
    return 0
  fi
  trap - INT TERM HUP
  if [ ${#plonder_child_groups[@]} -gt 0 ]; then
    echo "$plonder_script_name: SIG$name received: stopping what it started" >&2
    plonder_stop_children
  fi
  echo "$plonder_script_name: stopped by SIG$name" >&2
  exit $((128 + number))
}

plonder_trap_signals() {
  trap 'plonder_on_signal INT 2' INT
  trap 'plonder_on_signal TERM 15' TERM
  trap 'plonder_on_signal HUP 1' HUP
}

# plonder_child COMMAND...: runs COMMAND as a child in a process group of its own and returns its
# exit status. Its standard input is /dev/null: a background group that reads the terminal would
# be stopped.
plonder_child() {
  plonder_child_start "$@"
  plonder_child_wait "$plonder_child_pid"
}

# plonder_child_start COMMAND...: starts COMMAND as plonder_child does, without waiting for it, and
# sets plonder_child_pid to its process id, for plonder_child_wait. A signal stops it with the rest.
plonder_child_start() {
  set -m
  "$@" </dev/null &
  plonder_child_pid=$!
  set +m
  plonder_child_groups+=("$plonder_child_pid")
}

# plonder_child_wait PID: waits for a child plonder_child_start started and returns its exit status.
plonder_child_wait() {
  local pid=$1 status
  while :; do
    status=0
    wait "$pid" || status=$?
    # A handled signal also ends the wait; only a child that is gone has given its status.
    kill -0 "$pid" 2>/dev/null || break
  done
  local kept=() pgid
  for pgid in "${plonder_child_groups[@]}"; do
    [ "$pgid" = "$pid" ] || kept+=("$pgid")
  done
  plonder_child_groups=("${kept[@]}")
  return "$status"
}

# plonder_child_to_the_end COMMAND...: as plonder_child, but a signal does not stop COMMAND (apt-get,
# dpkg); the script stops once it has ended.
plonder_child_to_the_end() {
  local status=0
  plonder_child_protected=true
  plonder_child "$@" || status=$?
  plonder_child_protected=false
  if [ -n "$plonder_pending_signal" ]; then
    case $plonder_pending_signal in
      INT) plonder_on_signal INT 2 ;;
      TERM) plonder_on_signal TERM 15 ;;
      HUP) plonder_on_signal HUP 1 ;;
    esac
  fi
  return "$status"
}
