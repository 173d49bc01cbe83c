#!/usr/bin/env bash
# The plonder-mqtt and plonder-web packages under a real systemd: boots a minimal Debian 12 root
# with systemd-nspawn, installs the built vexasim and plonder-mqtt packages in it with apt-get, and
# checks the service as a user meets it, against a mosquitto with passwords and a vexasim in the
# container: install, the example of /etc/default uncommented, readiness and the status text, the
# dynamic user, the credential, a switch, stop, a crash, the watchdog, a crash loop, a usage error,
# SIGHUP, TLS, two instances of the template unit, --forget, upgrade, remove, purge, the journal's
# priorities and systemd-analyze security. Then, in the same container, plonder-web
# (web-checks.sh): install, sign-in with curl, a press seen on the board, a timer across a
# restart, stop, remove, purge.
#
# The root is made by mmdebstrap from the machine's own apt sources (Debian's) and kept in
# WORK_DIR, reused while its inputs (the sources, the package list and mmdebstrap's options and
# version) are unchanged; each run boots a copy of it. The container has a network of its own
# (--private-network) and is not registered with a machine manager (--register=no), so nothing on
# the machine sees or reaches it; it runs in a cgroup of its own, under the one this script runs in.
#
# Every check runs, and each failed one is named, before the script fails (exit 1). Exit 77: the
# machine cannot boot the container (what is missing is named); under CI=true that fails (exit 1).
# Usage: service-test.sh PACKAGE_DIR WORK_DIR
#   PACKAGE_DIR holds vexasim_*.deb, plonder-mqtt_*.deb and plonder-web_*.deb (scripts/lib/build-packages.sh's output)
set -euo pipefail

name=service-test
if [ $# -ne 2 ]; then
  echo "usage: $name PACKAGE_DIR WORK_DIR" >&2
  exit 2
fi

# The whole test in a PID namespace of its own: however it ends, even killed, the kernel ends the
# container and every process it started with it.
# PLONDER_SERVICE_TEST_NS holds this script's process ID outside, which names its container.
if [ -z "${PLONDER_SERVICE_TEST_NS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec unshare --pid --fork --kill-child --mount-proc env PLONDER_SERVICE_TEST_NS=$$ bash "$0" "$@"
fi

# cannot REASON: this machine cannot run the test.
cannot() {
  if [ "${CI:-}" = true ]; then
    echo "$name: FAIL: cannot boot the container: $*" >&2
    exit 1
  fi
  echo "$name: SKIPPED: cannot boot the container: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || cannot "it needs root (systemd-nspawn and mmdebstrap's root mode)"
for program in mmdebstrap systemd-nspawn nsenter unshare openssl dpkg-deb; do
  command -v "$program" >/dev/null || cannot "$program is not installed"
done
[ -e /sys/fs/cgroup/cgroup.procs ] || [ -d /sys/fs/cgroup/systemd ] || cannot "no cgroup hierarchy for systemd under /sys/fs/cgroup"
packages=$(cd "$1" && pwd -P)
mkdir -p "$2"
work=$(cd "$2" && pwd -P)
debs=()
for package in vexasim plonder-mqtt plonder-web; do
  deb=$(ls "$packages"/"${package}"_*_amd64.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || { echo "$name: FAIL: no ${package}_*_amd64.deb in $packages" >&2; exit 1; }
  debs+=("$deb")
done

# --- the root ---------------------------------------------------------------------------------
# The machine's Debian sources as one-line entries: those of Debian 12's suites, from the one-line
# and the deb822 files apt reads. Others (a vendor's repository) are left out.
debian_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" { suite = ($2 ~ /^\[/) ? $4 : $3; if (suite ~ /^bookworm(-updates|-security)?$/) print }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush(   n, i, s, suites, opts) {
        if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no") {
          opts = signed == "" ? "" : "[signed-by=" signed "] "
          n = split(suitelist, suites, " ")
          for (i = 1; i <= n; i++)
            if (suites[i] ~ /^bookworm(-updates|-security)?$/) {
              split(uris, u, " "); print "deb " opts u[1] " " suites[i] " " comps
            }
        }
        types = uris = suitelist = comps = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { field = tolower($1); sub(/:$/, "", field); $1 = ""; sub(/^ +/, "")
        if (field == "types") types = $0; else if (field == "uris") uris = $0
        else if (field == "suites") suitelist = $0; else if (field == "components") comps = $0
        else if (field == "signed-by") signed = $0; else if (field == "enabled") enabled = tolower($0) }
      END { flush() }
    ' "$file"
  done
}
mapfile -t sources < <(debian_sources | sort -u)
[ ${#sources[@]} -gt 0 ] || cannot "the machine's apt sources name no Debian 12 (bookworm) suite"

# What the container needs besides the essential packages: systemd as its init, the broker and its
# clients, ps, curl for the page, and what the three packages depend on (their own names left out), so that apt-get
# installs them there without a network.
dependencies() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' | sed '/^$/d'
}
mapfile -t include < <({
  printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients procps curl
  for deb in "${debs[@]}"; do dependencies "$deb"; done
} | grep -vxE 'vexasim|plonder-mqtt|plonder-web|plonder' | sort -u)
options=(--mode=root --variant=apt --include="$(IFS=,; echo "${include[*]}")" bookworm)
key=$(printf '%s\n' "${options[@]}" "${sources[@]}" "$(dpkg-query -W -f='${Version}' mmdebstrap)" |
  sha256sum | cut -c1-16)
root=$work/root-$key
if [ -d "$root" ]; then
  echo "-- the Debian 12 root $root, kept from an earlier run"
else
  for old in "$work"/root-*; do [ -e "$old" ] && rm -rf "$old"; done
  echo "-- making a Debian 12 root with mmdebstrap: ${include[*]}"
  started=$SECONDS
  if ! mmdebstrap "${options[@]}" "$root.tmp" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 30 "$work/mmdebstrap.log"
    rm -rf "$root.tmp"
    cannot "mmdebstrap could not make the root from the machine's apt sources (log: $work/mmdebstrap.log)"
  fi
  mv "$root.tmp" "$root"
  echo "-- root made in $((SECONDS - started)) s"
fi

# --- the container ----------------------------------------------------------------------------
run=$work/run
machine=plonder-service-test-${PLONDER_SERVICE_TEST_NS:-$$}
cgroups=()
nspawn_pid=""
leader=""

cleanup() {
  local pid deadline dir
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # TERM asks the container's systemd to power off; KILL if it has not after 30 s.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    deadline=$((SECONDS + 30))
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  for dir in "${cgroups[@]}"; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ ! -d "$dir" ] || echo "$name: could not remove the cgroup $dir" >&2
  done
  rm -rf "$run"
}
trap cleanup EXIT

# A run killed before its clean-up left its copy behind (and its cgroups: below): it goes first.
rm -rf "$run"
mkdir -p "$run"
cp -a --reflink=auto "$root" "$run/root"
mkdir -p "$run/root/root/debs/upgrade"
cp "${debs[@]}" "$run/root/root/debs/"
# The names the installer writes, which mmdebstrap leaves out: the bridge's default broker and
# daemon are at localhost.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$run/root/etc/hosts"

# The upgrade: plonder-mqtt again with a higher version, as a rebuild of the package would be.
version=$(dpkg-deb -f "${debs[1]}" Version)
dpkg-deb -R "${debs[1]}" "$run/repack"
sed -i "s/^Version: .*/Version: $version+rebuilt1/" "$run/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$run/repack" "$run/root/root/debs/upgrade/plonder-mqtt.deb" >/dev/null
rm -rf "$run/repack"

# A certificate authority and the broker's certificate for localhost, for the TLS check.
tls=$run/root/etc/mosquitto/certs/plonder-test
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=plonder-test-ca -keyout "$run/ca.key" \
  -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tls/server.key" -out "$run/server.csr" 2>/dev/null
openssl x509 -req -in "$run/server.csr" -CA "$tls/ca.pem" -CAkey "$run/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') -out "$tls/server.pem" 2>/dev/null
# The same CA in DER, which the bridge cannot use: a failure at every start.
openssl x509 -in "$tls/ca.pem" -outform DER -out "$tls/ca.der"
chmod 644 "$tls"/*

# The container in a cgroup of its own in each hierarchy systemd uses, below this script's.
own_cgroup() {
  local hierarchy=$1 controller=$2 path
  path=$(awk -F: -v c="$controller" '$2 == c { print $3 }' /proc/self/cgroup)
  [ -n "$path" ] || return 0
  [ -w "$hierarchy$path" ] || cannot "the cgroup $hierarchy$path is not writable"
  # What a killed run left; a cgroup that still holds processes (another run's) cannot be removed.
  for dir in "$hierarchy${path%/}"/plonder-service-test-*; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  mkdir "$hierarchy${path%/}/$machine"
  cgroups+=("$hierarchy${path%/}/$machine")
}
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
  own_cgroup /sys/fs/cgroup ""
else
  [ ! -d /sys/fs/cgroup/unified ] || own_cgroup /sys/fs/cgroup/unified ""
  own_cgroup /sys/fs/cgroup/systemd name=systemd
fi
[ ${#cgroups[@]} -gt 0 ] || cannot "this process is in no cgroup systemd can use"

started=$(date +%s.%N)
(
  for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
  exec systemd-nspawn --boot --private-network --register=no --keep-unit --console=read-only \
    --quiet -M "$machine" -D "$run/root"
) >"$run/console.log" 2>&1 &
nspawn_pid=$!

elapsed() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
# inside COMMAND...: runs COMMAND in the container, in all its namespaces, with a plain
# environment.
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
deadline=$((SECONDS + 30))
# The container's init is systemd-nspawn's one child.
until leader=$(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null | awk '{print $1}') &&
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; do
  if ! kill -0 "$nspawn_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    tail -n 20 "$run/console.log"
    cannot "systemd-nspawn did not start the container's systemd"
  fi
  sleep 0.1
done
# Until its bus is up, systemctl only says it cannot connect.
deadline=$((SECONDS + 60))
state=""
until [ -n "$state" ] || [ $SECONDS -ge $deadline ]; do
  state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] || sleep 0.2
done
case $state in
  running | degraded) ;;
  *)
    tail -n 20 "$run/console.log"
    cannot "the container's systemd did not finish booting: '$state'"
    ;;
esac
echo "-- booted $(inside systemctl --version | head -n 1) in $(elapsed) s ($state), with $(systemd-nspawn --version | head -n 1 | sed 's/^systemd/systemd-nspawn/')"

# --- the checks -------------------------------------------------------------------------------
failures=()
pass() { echo "ok: $*"; }
fault() {
  echo "FAIL: $*"
  failures+=("$1")
}
# check DESCRIPTION COMMAND...: a pass or a fault, and the script goes on.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fault "$what"; fi
}
# within SECONDS COMMAND...: COMMAND succeeds within SECONDS, tried every 0.2 s.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
# The broker's users: the bridge's, whose password is the secret under test, and the test's own.
secret=pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
tester_password=tester-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
# show PROPERTY [UNIT]: a property of plonder-mqtt.service, or of UNIT.
show() { inside systemctl show -P "$1" "${2:-plonder-mqtt.service}"; }
# is PROPERTY VALUE [UNIT]: the unit's PROPERTY is VALUE now (for within, which runs it again).
is() { [ "$(show "$1" "${3:-}")" = "$2" ]; }
# status_is PATTERN: the bridge's STATUS= text, as systemctl status shows it, matches the glob.
status_is() { [[ "$(show StatusText)" == $1 ]]; }
# retained PATTERN TOPIC: the retained message on TOPIC matches PATTERN.
retained() {
  inside timeout 5 mosquitto_sub -h 127.0.0.1 -u tester -P "$tester_password" -t "$2" -C 1 -W 3 2>/dev/null |
    grep -qxE "$1"
}
online() { retained online plonder/b6E/availability; }
# online_board UID: the bridge of that board says online.
online_board() { retained online "plonder/$1/availability"; }
# socket_c: socket C's state as vexasim's control channel tells it (true or false).
socket_c() {
  inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/4224; printf "state\n" >&3; IFS= read -r -t 5 line <&3; echo "$line"' |
    sed -nE 's/.*"sockets":\{[^}]*"C":(true|false).*/\1/p'
}
socket_c_is() { [ "$(socket_c)" = "$1" ]; }
# restart: as an administrator would after a change; the start limit (5 in 60 s), which this
# test's pace would reach, is reset first.
restart() {
  inside systemctl reset-failed plonder-mqtt || true
  inside systemctl restart plonder-mqtt || true
}
set_options() {
  printf 'PLONDER_MQTT_OPTIONS="%s"\n' "$*" >"$run/root/etc/default/plonder-mqtt"
}
options_password="--mqtt-user plonder --mqtt-password-file /run/credentials/plonder-mqtt.service/plonder-mqtt-password"
# mark: the journal's cursor now, for bridge_lines --after-cursor.
mark() { inside journalctl -q -n 1 -o cat --show-cursor 2>/dev/null | sed -n 's/^-- cursor: //p'; }
bridge_lines() { inside journalctl -q --no-pager -o cat _SYSTEMD_UNIT=plonder-mqtt.service "$@"; }
# What systemd itself said about the unit.
manager_lines() { inside journalctl -q --no-pager -o cat _PID=1 UNIT=plonder-mqtt.service "$@"; }

# The broker: users and passwords only, plain and with TLS, on every address the container has
# (its loopback interface alone), as localhost is ::1 first.
printf 'plonder:%s\ntester:%s\n' "$secret" "$tester_password" >"$run/root/etc/mosquitto/plonder-test.passwd"
inside mosquitto_passwd -U /etc/mosquitto/plonder-test.passwd
inside chown mosquitto: /etc/mosquitto/plonder-test.passwd
cat >"$run/root/etc/mosquitto/conf.d/plonder-test.conf" <<'EOF'
per_listener_settings false
allow_anonymous false
password_file /etc/mosquitto/plonder-test.passwd
set_tcp_nodelay true
listener 1883
listener 8883
cafile /etc/mosquitto/certs/plonder-test/ca.pem
certfile /etc/mosquitto/certs/plonder-test/server.pem
keyfile /etc/mosquitto/certs/plonder-test/server.key
EOF
inside systemctl restart mosquitto || fault "mosquitto did not restart with the test's configuration"

# The password where the README says, before the package comes.
inside install -d -m 700 /etc/credstore
printf '%s\n' "$secret" >"$run/root/etc/credstore/plonder-mqtt-password"
chmod 600 "$run/root/etc/credstore/plonder-mqtt-password"

apt() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Options::=--force-confold "$@" \
    >"$run/apt.log" 2>&1 || { tail -n 20 "$run/apt.log"; return 1; }
}
echo "-- apt-get install ./vexasim_…, then ./plonder-mqtt_…"
apt install "/root/debs/$(basename "${debs[0]}")" || fault "apt-get install of vexasim"
inside systemd-run --quiet --unit=vexasim /usr/bin/vexasim --quiet || true
within 10 inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/4223' 2>/dev/null || fault "vexasim did not start in the container"
apt install "/root/debs/$(basename "${debs[1]}")" || fault "apt-get install of plonder-mqtt"
check "a fresh install enables the unit" test "$(inside systemctl is-enabled plonder-mqtt 2>&1)" = enabled
check "a fresh install starts the unit" within 10 is ActiveState active
check "the unit: Type=notify, a watchdog of 30 s, at most 5 starts in 60 s, restarted after any end" \
  test "$(show Type) $(show WatchdogUSec) $(show StartLimitBurst) $(show StartLimitIntervalUSec) $(show Restart)" = \
  "notify 30s 5 1min always"

# As the file's own comment says: its example uncommented (its broker's name reaches the
# container's mosquitto), then systemctl restart.
printf '127.0.0.1\tbroker.home.arpa\n' >>"$run/root/etc/hosts"
sed -i 's/^#PLONDER_MQTT_OPTIONS=/PLONDER_MQTT_OPTIONS=/' "$run/root/etc/default/plonder-mqtt"
grep -q '^PLONDER_MQTT_OPTIONS=.*--mqtt-password-file' "$run/root/etc/default/plonder-mqtt" ||
  fault "/etc/default/plonder-mqtt has no example with a password to uncomment"
restart
check "the example of /etc/default/plonder-mqtt uncommented: with the password from /etc/credstore, the broker accepts the bridge: online" \
  within 30 online
check "the example's name in quotes reaches Home Assistant whole: \"Plonder Kitchen\"" \
  retained '.*"name":"Plonder Kitchen".*' homeassistant/switch/plonder_b6E_a/config
status_online='online: the board b6E at *:4223 through the broker at broker.home.arpa:1883'
within 5 status_is "$status_online" || true
check "systemctl status shows the bridge's status: '$(show StatusText)'" status_is "$status_online"
check "  ... on its Status: line" test -n "$(inside systemctl status --no-pager plonder-mqtt | grep -F 'Status: "online: the board b6E')"
pid=$(show MainPID)
status() { inside sed -nE "s/^$1:[[:space:]]*//p" "/proc/$pid/status"; }
uid=$(status Uid | awk '{print $1}')
# Debian's minimal root has no nss-systemd, so the name comes from the unit, not from getent.
check "a dynamic user: uid $uid in 61184-65519, in no passwd file, as User=$(show User)" \
  test "$uid" -ge 61184 -a "$uid" -le 65519 -a "$(show DynamicUser)" = yes -a "$(show User)" = plonder-mqtt \
  -a -z "$(inside awk -F: -v u="$uid" '$3 == u' /etc/passwd)"
no_capabilities() {
  local set
  for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ "$(status $set)" = 0000000000000000 ] || { echo "  $set is $(status $set)"; return 1; }
  done
  [ "$(status NoNewPrivs)" = 1 ] && [ "$(status Seccomp)" = 2 ]
}
check "no capabilities, no new privileges, a system call filter" no_capabilities
# not_in WHAT COMMAND...: the secret is nowhere in COMMAND's output.
not_in() {
  local what=$1
  shift
  "$@" >"$run/seen" 2>&1 || true
  [ -s "$run/seen" ] || { echo "  $what: no output"; return 1; }
  ! grep -qaF "$secret" "$run/seen"
}
check "the password is in no command line (ps)" not_in ps inside ps -eo pid,user,args
check "the password is in no process's environment" not_in environ inside bash -c 'cat /proc/[0-9]*/environ'
check "the password is nowhere in the journal (journalctl -o verbose)" not_in journal inside journalctl -o verbose --no-pager
check "the password is nowhere in systemctl show" not_in show inside systemctl show plonder-mqtt

check "socket C is off before the command" test "$(socket_c)" = false
inside mosquitto_pub -h 127.0.0.1 -u tester -P "$tester_password" -q 1 -t plonder/b6E/socket/C/set -m ON
check "mosquitto_pub ON switches socket C on in vexasim" within 30 socket_c_is true
check "the state ON comes back retained" within 10 retained ON plonder/b6E/socket/C/state
# The board's press lock, which the bridge took as its dynamic user.
lock=/run/lock/plonder-127.0.0.1-4223-b6E.lock
check "the press lock $lock: mode 644, the bridge's user's" \
  test "$(inside stat -c '%a %u' "$lock" 2>&1)" = "644 $uid"
# The board's record beside it, which every other user of the board must be able to update.
record=/run/lock/plonder-127.0.0.1-4223-b6E.record
check "the record $record: mode 666, the bridge's user's, C on by plonder-mqtt" \
  test "$(inside stat -c '%a %u' "$record" 2>&1)" = "666 $uid" -a -n "$(inside grep -E '^c on [0-9]+ [0-9]+ plonder-mqtt ' "$record")"

stop_status=0
inside systemctl stop plonder-mqtt || stop_status=$?
check "systemctl stop: exit 0, the bridge ended with status 0" \
  test $stop_status -eq 0 -a "$(show ExecMainStatus)" = 0 -a "$(show Result)" = success
check "after stop, offline is retained" retained offline plonder/b6E/availability

inside systemctl start plonder-mqtt || true
within 30 online || true
pid=$(show MainPID)
restarts=$(show NRestarts)
crashed=$SECONDS
inside kill -SEGV "$pid"
sleep 3
check "after SIGSEGV the unit waits before its restart (3 s on: $(show SubState))" test "$(show SubState)" = auto-restart
restarted() { [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$pid" ] && [ "$(show MainPID)" != 0 ]; }
within 15 restarted || true
check "after SIGSEGV it is running again after 5 s ($((SECONDS - crashed)) s)" restarted
check "after SIGSEGV one restart counted" test "$(show NRestarts)" -eq $((restarts + 1))
check "after SIGSEGV online again" within 30 online

# The watchdog, made shorter by a drop-in as an administrator would make one, so that the test
# waits seconds, not the unit's 30: a bridge that runs feeds it, a stopped one is killed and started
# again.
# A runtime drop-in, as systemctl edit --runtime makes one: the container's /run is its own.
dropins=/run/systemd/system/plonder-mqtt.service.d
inside mkdir -p "$dropins"
inside sh -c "printf '[Service]\nWatchdogSec=5\n' >$dropins/watchdog.conf"
inside systemctl daemon-reload
restart
within 30 online || true
pid=$(show MainPID)
restarts=$(show NRestarts)
sleep 6
check "with WatchdogSec=5 ($(show WatchdogUSec)), a bridge that runs is left alone: the same process 6 s on" \
  test "$(show MainPID)" = "$pid" -a "$(show NRestarts)" = "$restarts" -a "$(show ActiveState)" = active -a \
  "$(show WatchdogUSec)" = 5s
cursor=$(mark)
stopped=$SECONDS
inside kill -STOP "$pid" || true
within 20 restarted || true
check "a stopped bridge (SIGSTOP) is killed by the watchdog and running again ($((SECONDS - stopped)) s)" restarted
check "  ... systemd said why: $(manager_lines --after-cursor "$cursor" | grep -m 1 -i watchdog || echo '(nothing)')" \
  test -n "$(manager_lines --after-cursor "$cursor" | grep -F "Failed with result 'watchdog'")"
check "  ... one restart counted, online again" within 30 online
check "  ... (restarts: $(show NRestarts))" test "$(show NRestarts)" -eq $((restarts + 1))
inside rm "$dropins/watchdog.conf"
inside systemctl daemon-reload

# A crash loop, in an instance of the template unit (the same settings, made from this unit) so
# that its half minute passes beside the checks that follow: a CA file the bridge cannot use ends
# each start with status 1. Its end is checked after the usage error below; no daemon-reload comes
# in between, which would forget the starts counted.
# A board of its own: the one the unit serves is taken.
printf 'PLONDER_MQTT_OPTIONS="--uid 4Cr --mqtt-cafile /etc/mosquitto/certs/plonder-test/ca.der"\n' \
  >"$run/root/etc/default/plonder-mqtt@crash"
looped=$SECONDS
inside systemctl start --no-block plonder-mqtt@crash || fault "systemctl start plonder-mqtt@crash"

# TLS with the unit's hardening: the broker's TLS listener, trusted through its CA.
set_options "$options_password --mqtt-host localhost --mqtt-cafile /etc/mosquitto/certs/plonder-test/ca.pem"
restart
check "over TLS (port 8883, the test's CA) the bridge comes online" within 30 online
inside mosquitto_pub -h 127.0.0.1 -u tester -P "$tester_password" -q 1 -t plonder/b6E/socket/C/set -m OFF
check "over TLS mosquitto_pub OFF switches socket C off" within 30 socket_c_is false

# A wrong password: the broker refuses it, which the bridge logs as an error.
printf 'wrong-%s\n' "$secret" >"$run/root/etc/credstore/plonder-mqtt-password"
chmod 600 "$run/root/etc/credstore/plonder-mqtt-password"
set_options "$options_password"
restart
has_errors() { [ -n "$(bridge_lines -p err)" ]; }
check "journalctl -p err shows the bridge's error lines (a refused password)" within 20 has_errors
within 5 status_is 'offline: waiting for the broker at localhost:1883' || true
check "the status tells what the bridge waits for: '$(show StatusText)'" \
  status_is 'offline: waiting for the broker at localhost:1883'
bridge_lines -p err | tail -n 1 | sed 's/^/  /'
check "the bridge's journal lines carry no name of their own" test -z "$(bridge_lines | grep '^plonder-mqtt: ')"

# A usage error: the options name a credential that is not there.
rm "$run/root/etc/credstore/plonder-mqtt-password"
set_options "$options_password"
restart
check "a usage error (no credential file): the unit is failed" within 15 is ActiveState failed
sleep 7
check "a usage error: still failed 7 s later, after one start, with status 2" \
  test "$(show ActiveState)" = failed -a "$(show NRestarts)" = 0 -a "$(show ExecMainStatus)" = 2
check "a usage error: journalctl -p err names it, without a name of the bridge's own" \
  test -n "$(bridge_lines -p err | grep -- "^--mqtt-password-file: cannot read '")"

# The crash loop started at the beginning has ended by now (in about 26 s).
within 45 is ActiveState failed plonder-mqtt@crash || true
# The sixth start, refused, counts as a restart too.
check "a crash loop (status 1 at each start) ends failed: $(show ActiveState plonder-mqtt@crash) ($(show SubState plonder-mqtt@crash)), $(show NRestarts plonder-mqtt@crash) restarts, $((SECONDS - looped)) s" \
  test "$(show ActiveState plonder-mqtt@crash) $(show SubState plonder-mqtt@crash) $(show NRestarts plonder-mqtt@crash)" = \
  "failed failed 5" -a -n "$(inside journalctl -q --no-pager -o cat _PID=1 UNIT=plonder-mqtt@crash.service |
  grep -F 'Start request repeated too quickly')"
crash_lines=$(inside journalctl -q --no-pager -o cat -u plonder-mqtt@crash -p err | grep -c 'ca\.der' || true)
check "  ... the five starts said why, once each: $crash_lines error lines naming the file" test "$crash_lines" -eq 5
inside systemctl reset-failed plonder-mqtt@crash || true
printf '%s\n' "$secret" >"$run/root/etc/credstore/plonder-mqtt-password"
chmod 600 "$run/root/etc/credstore/plonder-mqtt-password"
inside systemctl reset-failed plonder-mqtt || true
inside systemctl start plonder-mqtt || true
check "with the credential back and systemctl restart, online again" within 30 online

# SIGHUP, as the manual page says: the bridge stops, and systemd starts it again after 5 s.
reload_status=0
inside systemctl reload plonder-mqtt 2>/dev/null || reload_status=$?
check "systemctl reload is refused: the unit has no reload" test $reload_status -ne 0
pid=$(show MainPID)
restarts=$(show NRestarts)
cursor=$(mark)
hupped=$SECONDS
inside systemctl kill -s HUP plonder-mqtt
within 5 is SubState auto-restart || true
check "SIGHUP: the bridge stops with status 0 ($(show ExecMainStatus)), and systemd is to start it again ($(show SubState))" \
  test "$(show SubState) $(show ExecMainStatus)" = "auto-restart 0"
# The journal may take the bridge's last line after systemd has seen it end.
said_hup() { [ -n "$(bridge_lines --after-cursor "$cursor" | grep -x 'stopping on SIGHUP')" ]; }
check "  ... saying why: stopping on SIGHUP" within 5 said_hup
within 20 restarted || true
check "  ... and does, after 5 s ($((SECONDS - hupped)) s)" restarted
check "  ... one restart counted, online again" within 30 online
check "  ... (restarts: $(show NRestarts))" test "$(show NRestarts)" -eq $((restarts + 1))

# More boards: two instances of the template unit, each with its /etc/default file, each for a
# vexasim of its own.
boards=(2xY 7Qm)
for i in 0 1; do
  inside systemd-run --quiet --unit="vexasim-${boards[i]}" /usr/bin/vexasim --quiet --port $((4225 + 2 * i)) \
    --control-port $((4226 + 2 * i)) --uid "${boards[i]}" || true
  printf 'PLONDER_MQTT_OPTIONS="--port %s --uid %s --mqtt-user plonder --mqtt-password-file /run/credentials/plonder-mqtt@%s.service/plonder-mqtt-password"\n' \
    $((4225 + 2 * i)) "${boards[i]}" "${boards[i]}" >"$run/root/etc/default/plonder-mqtt@${boards[i]}"
done
inside systemctl enable --quiet --now "plonder-mqtt@${boards[0]}" "plonder-mqtt@${boards[1]}" ||
  fault "systemctl enable --now of two instances"
both_online() { online_board "${boards[0]}" && online_board "${boards[1]}"; }
check "two instances of plonder-mqtt@.service, one a board, each online" within 30 both_online
instance_pids() { echo "$(show MainPID "plonder-mqtt@${boards[0]}") $(show MainPID "plonder-mqtt@${boards[1]}")"; }
start_status=0
inside systemctl start plonder-mqtt@none 2>/dev/null || start_status=$?
check "an instance without its /etc/default file does not start: $(show Result plonder-mqtt@none)" \
  test $start_status -ne 0 -a "$(show Result plonder-mqtt@none)" = resources

security=$(inside systemd-analyze security --no-pager plonder-mqtt 2>&1 | sed -nE 's/.*Overall exposure level for plonder-mqtt.service: ([0-9.]+).*/\1/p')
promised=$(sed -nE 's/^# systemd-analyze security rates it ([0-9.]+) or lower.*/\1/p' "$run/root/lib/systemd/system/plonder-mqtt.service")
check "systemd-analyze security: ${security:-?} at or below the unit's promise ${promised:-(none)}" \
  awk -v s="$security" -v p="$promised" 'BEGIN { exit !(s != "" && p != "" && s + 0 <= p + 0) }'
instance_security=$(inside systemd-analyze security --no-pager "plonder-mqtt@${boards[0]}" 2>&1 |
  sed -nE 's/.*Overall exposure level for plonder-mqtt@[^:]*: ([0-9.]+).*/\1/p' || true)
check "systemd-analyze security of an instance: ${instance_security:-?}, the same" test "$instance_security" = "$security"

# --forget, as README.Debian's purge steps run it: refused while a bridge serves the board; with
# it stopped, nothing retained is left for the board, and the other boards keep theirs.
forget() {
  inside plonder-mqtt --forget --mqtt-user plonder --mqtt-password-file /etc/credstore/plonder-mqtt-password \
    >"$run/forget.out" 2>&1
}
# keep_retained: what the broker retains now, one topic a line, into $run/retained; of UID: the
# topics of that board's among them.
keep_retained() {
  inside timeout 5 mosquitto_sub -h 127.0.0.1 -u tester -P "$tester_password" -t 'plonder/#' -t 'homeassistant/#' \
    --retained-only -W 1 -v 2>/dev/null | awk '{ print $1 }' >"$run/retained" || true
}
of() { awk -v uid="$1" '$1 ~ ("^plonder/" uid "/") || $1 ~ ("^homeassistant/.*/plonder_" uid "_") { print $1 }' "$run/retained"; }
forget_status=0
forget || forget_status=$?
keep_retained
check "--forget while the bridge serves the board: status 1, $(tail -n 1 "$run/forget.out")" \
  test $forget_status -eq 1 -a -n "$(of b6E)"
inside systemctl stop plonder-mqtt || true
keep_retained
before=$(of b6E | wc -l)
forget_status=0
forget || forget_status=$?
check "--forget with the bridge stopped: status $forget_status, $(tail -n 1 "$run/forget.out")" test $forget_status -eq 0
keep_retained
check "  ... nothing is left retained for the board b6E (of $before messages): $(of b6E | xargs)" \
  test "$before" -ge 6 -a -z "$(of b6E)"
check "  ... the other boards keep theirs" test -n "$(of "${boards[0]}")" -a -n "$(of "${boards[1]}")"
inside systemctl start plonder-mqtt || true
within 30 online || true

pid=$(show MainPID)
instances_before=$(instance_pids)
echo "-- apt-get install ./plonder-mqtt with version $version+rebuilt1"
apt install /root/debs/upgrade/plonder-mqtt.deb || fault "apt-get install of the upgrade"
upgraded() { [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$pid" ]; }
check "an upgrade restarts the process" within 10 upgraded
check "after the upgrade online again" within 30 online
instances_upgraded() {
  local now
  now=$(instance_pids)
  [ "$(show ActiveState "plonder-mqtt@${boards[0]}") $(show ActiveState "plonder-mqtt@${boards[1]}")" = "active active" ] &&
    [ "${now% *}" != "${instances_before% *}" ] && [ "${now#* }" != "${instances_before#* }" ]
}
check "an upgrade restarts both instances too ($instances_before, then $(instance_pids))" within 10 instances_upgraded
check "  ... both online again" within 30 both_online
# An upgrade restarts only a bridge that runs: one the administrator stopped stays stopped.
inside systemctl stop plonder-mqtt || true
apt install --reinstall /root/debs/upgrade/plonder-mqtt.deb || fault "apt-get install --reinstall of the upgrade"
check "an upgrade leaves a stopped bridge stopped" is ActiveState inactive
inside systemctl start plonder-mqtt || true
within 30 online || true

apt remove plonder-mqtt || fault "apt-get remove"
check "apt-get remove stops the bridge" test -z "$(inside pgrep -x plonder-mqtt)"
check "  ... and both instances" \
  test "$(show ActiveState "plonder-mqtt@${boards[0]}") $(show ActiveState "plonder-mqtt@${boards[1]}")" = "inactive inactive"
check "after remove, offline is retained" within 10 retained offline plonder/b6E/availability
# The enablement link, and any link at all (a mask too) under /etc/systemd/system.
wants() { inside find /etc/systemd/system -path '*.wants/plonder-mqtt.service'; }
links() { inside find /etc/systemd/system -name plonder-mqtt.service -o -name 'plonder-mqtt@*.service'; }
check "after remove the enablement is remembered (the link stays until purge)" test -n "$(wants)"
apt purge plonder-mqtt || fault "apt-get purge"
check "apt-get purge leaves no enablement link and no mask, of the unit or its instances: $(links | xargs)" test -z "$(links)"

bridge_done=$(elapsed)
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/web-checks.sh"

if [ ${#failures[@]} -gt 0 ]; then
  echo "-- the journal of plonder-mqtt, plonder-web and mosquitto, last 80 lines"
  inside journalctl -q --no-pager -n 80 -u plonder-mqtt -u plonder-web -u mosquitto || true
  echo "$name: FAIL: ${#failures[@]} checks failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "$name: plonder-mqtt and plonder-web under $(inside systemctl --version | head -n 1): every check passed in $(elapsed) s from the boot (plonder-web's from $bridge_done s)"
