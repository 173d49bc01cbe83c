# Sourced by the shell tests of the scripts: failing with a reason, a private network namespace, and
# the processes a run left behind.

source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/../../scripts/lib/checklib.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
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
