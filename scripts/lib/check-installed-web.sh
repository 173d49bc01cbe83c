#!/usr/bin/env bash
# Runs the installed plonder-web against the installed vexasim, both in a network namespace of
# their own: it says where it serves (a free port), answers GET /api/v1/state, a POST of
# {"state":"on"} to socket C, once the state says the board is reachable, switches C on on
# vexasim's board, and SIGTERM ends it with status 0.
# Without a password it refuses a non-loopback address with status 2, naming --password-file.
# Then `systemd-analyze verify --root` checks the installed unit.
# Usage: check-installed-web.sh WEB_ROOT VEXASIM_ROOT WORKDIR
#   (each ROOT a directory the package was unpacked into)
set -euo pipefail

source "$(dirname -- "$(readlink -f -- "$0")")/checklib.sh"
in_private_network "$@"

web_root=$1 vexasim_root=$2 work=$3
web=$web_root/usr/bin/plonder-web
trap end_started EXIT
fail() {
  echo "check-installed-web: FAIL: $*" >&2
  exit 1
}

start_vexasim "$vexasim_root/usr/bin/vexasim" "$work/vexasim.out" --port 0 ||
  fail "the installed vexasim did not start: $(cat "$work/vexasim.out")"

status=0
"$web" --port "$port" --listen 0.0.0.0 --listen-port 0 --state-dir "$work/state" >"$work/open.out" 2>&1 || status=$?
[ $status -eq 2 ] && grep -q -- '--password-file' "$work/open.out" ||
  fail "--listen 0.0.0.0 without a password: status $status, $(cat "$work/open.out")"

"$web" --port "$port" --listen-port 0 --state-dir "$work/state" >"$work/web.out" 2>&1 &
web_pid=$!
started "$web_pid"
until_true 10 grep -q 'serving http://127\.0\.0\.1:[0-9]*/' "$work/web.out" ||
  fail "plonder-web did not say where it serves: $(cat "$work/web.out")"
url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' "$work/web.out" | head -n 1)

# It answers at once, and says when it has set the board up; a press before would be refused.
reachable() {
  code=$(curl -s -m 10 -o "$work/state.json" -w '%{http_code}' "${url}api/v1/state" || true)
  [ "$code" = 200 ] && grep -qF '"reachable":true' "$work/state.json"
}
until_true 10 reachable || fail "GET /api/v1/state: $code $(cat "$work/state.json")"

[ "$(socket_c "$control_port")" = false ] || fail "socket C is not off before the press"
code=$(curl -s -m 20 -o "$work/press.json" -w '%{http_code}' --json '{"state":"on"}' "${url}api/v1/sockets/c" || true)
[ "$code" = 200 ] && grep -qF '"result":"done"' "$work/press.json" || fail "POST /api/v1/sockets/c: $code $(cat "$work/press.json")"
[ "$(socket_c "$control_port")" = true ] || fail "socket C is '$(socket_c "$control_port")' after the press through the API"

kill -TERM "$web_pid"
status=0
wait "$web_pid" || status=$?
[ $status -eq 0 ] || fail "plonder-web exited with $status on SIGTERM: $(cat "$work/web.out")"

# The unit in a scratch root with the system's own units beside it, its program and its manual
# page. A setting systemd cannot parse is only warned about, so any output fails too.
[ -f "$web_root/lib/systemd/system/plonder-web.service" ] || fail "the package has no plonder-web.service"
system_root=$work/system-root
mkdir -p "$system_root/lib/systemd"
cp -a /lib/systemd/system "$system_root/lib/systemd/"
cp -a "$web_root/." "$system_root/"
if ! MANPATH=$system_root/usr/share/man systemd-analyze verify --root="$system_root" plonder-web.service \
  >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
  fail "systemd-analyze verify plonder-web.service: $(cat "$work/verify.out")"
fi

echo "check-installed-web: the installed plonder-web refused 0.0.0.0 without a password, served the API, switched socket C on and stopped cleanly; systemd-analyze accepts its unit"
