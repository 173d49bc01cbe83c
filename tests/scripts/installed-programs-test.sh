#!/usr/bin/env bash
# check-installed-programs.sh waits for what arrives late: here the daemon's packet log reaches its
# file 3 s after the first packet (as on a slow machine), well after the window shows, and the check
# must still see the six set-up requests. The "installed" programs are this build's, in folders laid out as the packages are.
# Usage: installed-programs-test.sh SOURCE_DIR WORK_DIR PLONDER PLONDER_SWITCH VEXASIM
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "$0")")/testlib.sh"
source_dir=$1 work=$2 plonder=$3 plonder_switch=$4 vexasim=$5
rm -rf "$work"
mkdir -p "$work/plonder/usr/bin" "$work/vexasim/usr/bin" "$work/run"
ln -s "$plonder" "$work/plonder/usr/bin/Plonder"
ln -s "$plonder_switch" "$work/plonder/usr/bin/plonder-switch"
# vexasim whose --log file fills late: the log goes elsewhere and is copied on after a pause.
cat >"$work/vexasim/usr/bin/vexasim" <<'EOF'
#!/usr/bin/env bash
args=() log=""
while [ $# -gt 0 ]; do
  if [ "$1" = --log ]; then log=$2; shift 2; else args+=("$1"); shift; fi
done
: >"$log.early"
(for _ in $(seq 300); do [ -s "$log.early" ] && break; sleep 0.1; done; sleep 3; exec tail -n +1 -f --pid=$$ "$log.early" >"$log") &
exec "$REAL_VEXASIM" "${args[@]}" --log "$log.early"
EOF
chmod +x "$work/vexasim/usr/bin/vexasim"
if ! REAL_VEXASIM=$vexasim "$source_dir/scripts/lib/check-installed-programs.sh" "$work/plonder" "$work/vexasim" "$work/run" >"$work/check.out" 2>&1; then
  fail "check-installed-programs.sh with a log that arrives 3 s late: $(cat "$work/check.out")"
fi
echo "ok: check-installed-programs.sh waits for a log that arrives late"
