# Sourced by the checks of the installed programs and by the scripts' shell tests: a private
# network namespace, waiting for a condition, and ending the processes a check started.

# in_private_network "$@": runs the calling script again in a network namespace of its own, so
# that its ports are free and no daemon or broker on the machine is used or disturbed, and with a
# /run/lock of its own, so that the programs' press locks (named after the daemon's address,
# which is the same in every namespace) meet no other run's and stay out of the machine's. The
# namespaces need root; a user who is not root gets them inside a user namespace of their own,
# where they are root (Debian 12 allows unprivileged user namespaces by default).
in_private_network() {
  if [ "${PLONDER_IN_NETNS:-}" != 1 ]; then
    local user=()
    [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
    exec unshare "${user[@]}" --net --mount env PLONDER_IN_NETNS=1 bash "$0" "$@"
  fi
  ip link set lo up
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /run/lock
}

# real_root: this process is root of the machine, not of a user namespace of its own.
real_root() {
  [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $3}' /proc/self/uid_map)" = 4294967295 ]
}

# until_true SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds or time is up.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# started PID: a process to end when the script exits, the last started first.
started_pids=()
started() {
  started_pids+=("$1")
}
end_started() {
  local index
  for ((index = ${#started_pids[@]} - 1; index >= 0; index--)); do
    kill "${started_pids[index]}" 2>/dev/null || true
    wait "${started_pids[index]}" 2>/dev/null || true
  done
}

# start_vexasim VEXASIM OUT ARGS...: starts VEXASIM --control-port 0 --quiet ARGS... with its
# output in OUT, to be ended with the script, and waits until it listens; sets port and
# control_port from the line it prints. Returns 1 if it did not listen within 10 s.
start_vexasim() {
  local vexasim=$1 out=$2
  shift 2
  "$vexasim" --control-port 0 --quiet "$@" >"$out" 2>&1 &
  started $!
  until_true 10 grep -q '^listening ' "$out" || return 1
  read -r port control_port < <(sed -nE 's/^listening [^ ]*:([0-9]+) control ([0-9]+)$/\1 \2/p' "$out")
}

# socket_c CONTROL_PORT: whether the vexasim on that control port reports socket C on ("true") or
# off ("false"); "" when it does not answer within 5 s.
socket_c() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'state\n' >&3
  IFS= read -r -t 5 answer <&3 || answer="(no answer)"
  exec 3<&-
  sed -nE 's/.*"sockets":\{[^}]*"C":(true|false).*/\1/p' <<<"$answer"
}
