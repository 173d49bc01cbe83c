#!/usr/bin/env bash
# Runs the installed plonder-mqtt as its service would: against the installed vexasim and a
# mosquitto of its own on port 1883, both in a network namespace of their own, with the bridge's
# built-in defaults for everything but the daemon's port. Checks that it says online, that
# `mosquitto_pub ... -m ON` switches socket C on through it and its state comes back retained,
# and that SIGTERM ends it with status 0 and `offline`. Then `systemd-analyze verify --root`
# checks the installed unit and an instance of its template.
# Usage: check-installed-mqtt.sh MQTT_ROOT VEXASIM_ROOT WORKDIR
#   (each ROOT a directory the package was unpacked into)
set -euo pipefail

source "$(dirname -- "$(readlink -f -- "$0")")/checklib.sh"
in_private_network "$@"

mqtt_root=$1 vexasim_root=$2 work=$3
trap end_started EXIT
fail() {
  echo "check-installed-mqtt: FAIL: $*" >&2
  exit 1
}

start_vexasim "$vexasim_root/usr/bin/vexasim" "$work/vexasim.out" --port 0 ||
  fail "the installed vexasim did not start: $(cat "$work/vexasim.out")"

# As root mosquitto would change to its own user; the test's broker keeps to this one.
{
  echo "listener 1883 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  [ "$(id -u)" != 0 ] || echo "user root"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
started $!
until_true 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1883' 2>/dev/null || fail "mosquitto did not listen: $(cat "$work/mosquitto.log")"

"$mqtt_root/usr/bin/plonder-mqtt" --port "$port" >"$work/bridge.out" 2>"$work/bridge.err" &
bridge_pid=$!
started "$bridge_pid"
# retained PAYLOAD_PATTERN TOPIC: the retained message on TOPIC, if it matches.
retained() { timeout 5 mosquitto_sub -h 127.0.0.1 -t "$2" -C 1 -W 3 2>/dev/null | grep -qx "$1"; }
until_true 30 retained online plonder/b6E/availability || fail "plonder-mqtt did not say online: $(cat "$work/bridge.err")"

[ "$(socket_c "$control_port")" = false ] || fail "socket C is not off before the command"
mosquitto_pub -h 127.0.0.1 -q 1 -t plonder/b6E/socket/C/set -m ON || fail "mosquitto_pub failed"
until_true 30 retained ON plonder/b6E/socket/C/state || fail "no state ON: $(cat "$work/bridge.err")"
[ "$(socket_c "$control_port")" = true ] || fail "socket C is '$(socket_c "$control_port")' after ON through MQTT"

kill -TERM "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
[ $status -eq 0 ] || fail "plonder-mqtt exited with $status on SIGTERM: $(cat "$work/bridge.err")"
retained offline plonder/b6E/availability || fail "availability is not offline after SIGTERM"

# The unit in a scratch root with the system's own units beside it (the targets it is ordered
# against), its program and its manual page, which systemd-analyze looks up for Documentation=.
# A setting systemd cannot parse is only warned about, so any output fails too.
[ -f "$mqtt_root/lib/systemd/system/plonder-mqtt.service" ] || fail "the package has no plonder-mqtt.service"
system_root=$work/system-root
mkdir -p "$system_root/lib/systemd"
cp -a /lib/systemd/system "$system_root/lib/systemd/"
cp -a "$mqtt_root/." "$system_root/"
# An instance of the template unit too, with the options file it needs.
touch "$system_root/etc/default/plonder-mqtt@check"
for unit in plonder-mqtt.service plonder-mqtt@check.service; do
  if ! MANPATH=$system_root/usr/share/man systemd-analyze verify --root="$system_root" "$unit" \
    >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
    fail "systemd-analyze verify $unit: $(cat "$work/verify.out")"
  fi
done

echo "check-installed-mqtt: the installed plonder-mqtt came online, switched socket C on through mosquitto and stopped cleanly; systemd-analyze accepts its units"
