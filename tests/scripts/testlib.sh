# Sourced by the shell tests of the scripts: failing with a reason, a private network namespace, and
# the processes a run left behind.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# in_private_network "$@": runs the test again in a network namespace of its own (inside a user
# namespace where the caller is not root), so that port 4223 is free and no daemon on the machine is
# used or disturbed.
in_private_network() {
  if [ "${PLONDER_IN_NETNS:-}" != 1 ]; then
    local user=()
    [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
    exec unshare "${user[@]}" --net env PLONDER_IN_NETNS=1 bash "$0" "$@"
  fi
  ip link set lo up
}

# tagged_processes TAG: "pid command line" of every process whose environment holds TAG, which a
# process passes on to its children and which survives their being orphaned or leaving the group.
tagged_processes() {
  local environ pid
  for environ in $(grep -lsxzF -- "$1" /proc/[0-9]*/environ); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] || continue
    echo "$pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
  done
}

# kill_tagged TAG: ends what a failed run left, so that the test itself leaves nothing behind.
kill_tagged() {
  local pid rest
  while read -r pid rest; do
    kill -KILL "$pid" 2>/dev/null || true
  done < <(tagged_processes "$1")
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
