# The plonder-web package in the container that service-test.sh booted, after the bridge's checks,
# so that both share one boot: install, the page on loopback without a credential, the dynamic user
# and the state directory, systemd-analyze security, the example of /etc/default uncommented with a
# password in /etc/credstore (the page on every address, reached by its server name), sign-in with
# curl, a press through the API seen on vexasim's board, a timer pending across systemctl restart
# that fires once (the session of before gone), a non-loopback address without a password refused,
# an upgrade that restarts it, HTTPS with the certificate and key as credentials, stop, remove,
# purge.
# Sourced by service-test.sh, whose helpers (inside, check, within, show, is, apt, mark, fault) and
# vexasim (daemon 4223, control 4224) it uses.

web_show() { show "$1" plonder-web.service; }
web_is() { [ "$(web_show "$1")" = "$2" ]; }
web_restart() {
  inside systemctl reset-failed plonder-web || true
  inside systemctl restart plonder-web || true
}
web_lines() { inside journalctl -q --no-pager -o cat _SYSTEMD_UNIT=plonder-web.service "$@"; }
web_secret=web-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
# request NAME CURL_ARGUMENTS...: curl in the container; the answer's body in $run/NAME.body, its
# headers in $run/NAME.headers, and its status printed.
request() {
  local name=$1
  shift
  # curl prints 000 itself when it gets no answer.
  inside curl -s -m 20 -o "/root/$name.body" -D "/root/$name.headers" -w '%{http_code}' "$@" 2>/dev/null || true
  cp "$run/root/root/$name.body" "$run/$name.body" 2>/dev/null || : >"$run/$name.body"
  cp "$run/root/root/$name.headers" "$run/$name.headers" 2>/dev/null || : >"$run/$name.headers"
}
# socket_is LETTER true|false: the socket's state as vexasim's control channel tells it.
socket_is() {
  [ "$(inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/4224; printf "state\n" >&3; IFS= read -r -t 5 line <&3; echo "$line"' |
    sed -nE "s/.*\"sockets\":\\{[^}]*\"$1\":(true|false).*/\\1/p")" = "$2" ]
}
# press_lines LETTER ACTION: the presses of the socket that vexasim's watcher has seen, one a line;
# presses: how many.
press_lines() {
  grep -F '"event":"press"' "$run/root/root/board-watch.log" | grep -F "\"sockets\":\"$1\"" |
    grep -F "\"action\":\"$2\"" || true
}
presses() { press_lines "$1" "$2" | wc -l; }

# The upgrade: plonder-web again with a higher version, as a rebuild of the package would be.
web_version=$(dpkg-deb -f "${debs[2]}" Version)
dpkg-deb -R "${debs[2]}" "$run/web-repack"
sed -i "s/^Version: .*/Version: $web_version+rebuilt1/" "$run/web-repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$run/web-repack" "$run/root/root/debs/upgrade/plonder-web.deb" >/dev/null
rm -rf "$run/web-repack"

echo "-- apt-get install ./plonder-web_…"
# Every press from here on, as vexasim's control channel streams them.
inside systemd-run --quiet --unit=board-watch bash -c \
  'exec 3<>/dev/tcp/127.0.0.1/4224; printf "watch\n" >&3; exec cat <&3 >/root/board-watch.log' || true
apt install "/root/debs/$(basename "${debs[2]}")" || fault "apt-get install of plonder-web"
check "plonder-web: a fresh install enables the unit" test "$(inside systemctl is-enabled plonder-web 2>&1)" = enabled
check "plonder-web: a fresh install starts it, without /etc/credstore/plonder-web-password" within 10 web_is ActiveState active
check "plonder-web: Type=notify, a watchdog of 30 s, at most 5 starts in 60 s, restarted on failure" \
  test "$(web_show Type) $(web_show WatchdogUSec) $(web_show StartLimitBurst) $(web_show StartLimitIntervalUSec) $(web_show Restart)" = \
  "notify 30s 5 1min on-failure"
status=$(request state http://127.0.0.1:8423/api/v1/state)
check "plonder-web: with the defaults, GET /api/v1/state on 127.0.0.1:8423 answers 200 without a password ($status)" \
  test "$status" = 200 -a -n "$(grep -F '"sockets"' "$run/state.body")"
status=$(request state-v6 'http://[::1]:8423/api/v1/state')
check "plonder-web: with the defaults nothing listens on ::1 ($status)" test "$status" = 000
web_status_is() { [[ "$(web_show StatusText)" == $1 ]]; }
within 10 web_status_is 'serving http://127.0.0.1:8423/; board b6E reachable' || true
check "plonder-web: systemctl status shows where it serves and the board: '$(web_show StatusText)'" \
  web_status_is 'serving http://127.0.0.1:8423/; board b6E reachable'
web_pid=$(web_show MainPID)
web_uid=$(inside sed -nE 's/^Uid:[[:space:]]*([0-9]+).*/\1/p' "/proc/$web_pid/status" 2>/dev/null || true)
check "plonder-web: a dynamic user (uid $web_uid, User=$(web_show User))" \
  test "${web_uid:-0}" -ge 61184 -a "${web_uid:-0}" -le 65519 -a "$(web_show User)" = plonder-web
check "plonder-web: its state directory /var/lib/private/plonder-web is its user's, mode 700: $(inside stat -c '%u %a' /var/lib/private/plonder-web 2>&1)" \
  test "$(inside stat -c '%u %a' /var/lib/private/plonder-web 2>&1)" = "$web_uid 700"
web_security=$(inside systemd-analyze security --no-pager plonder-web 2>&1 |
  sed -nE 's/.*Overall exposure level for plonder-web.service: ([0-9.]+).*/\1/p')
web_promised=$(sed -nE 's/^# systemd-analyze security rates it ([0-9.]+) or lower.*/\1/p' "$run/root/lib/systemd/system/plonder-web.service")
check "plonder-web: systemd-analyze security: ${web_security:-?} at or below the unit's promise ${web_promised:-(none)}" \
  awk -v s="$web_security" -v p="$web_promised" 'BEGIN { exit !(s != "" && p != "" && s + 0 <= p + 0) }'

# The home network, as the file's comment says: the password in /etc/credstore, the example
# uncommented (every address, the name plonder.home.arpa), systemctl restart.
printf '%s\n' "$web_secret" >"$run/root/etc/credstore/plonder-web-password"
chmod 600 "$run/root/etc/credstore/plonder-web-password"
printf '127.0.0.1\tplonder.home.arpa\n' >>"$run/root/etc/hosts"
sed -i 's/^#PLONDER_WEB_OPTIONS=/PLONDER_WEB_OPTIONS=/' "$run/root/etc/default/plonder-web"
grep -q '^PLONDER_WEB_OPTIONS=.*--listen 0\.0\.0\.0' "$run/root/etc/default/plonder-web" ||
  fault "/etc/default/plonder-web has no example with --listen 0.0.0.0 to uncomment"
web_restart
check "plonder-web: the example of /etc/default/plonder-web uncommented, with the password: active" within 10 web_is ActiveState active
page=http://plonder.home.arpa:8423
status=$(request no-session "$page/api/v1/state")
check "plonder-web: with a password, the API without signing in: 401 ($status)" test "$status" = 401
status=$(request signin-page -c /root/web.jar "$page/signin")
csrf=$({ grep -oE '<input[^>]*name="csrf"[^>]*>' "$run/signin-page.body" || true; } | sed -nE 's/.*value="([^"]*)".*/\1/p' | head -n 1)
check "plonder-web: GET /signin: 200 and a form token ($status)" test "$status" = 200 -a -n "$csrf"
# The password from a file, without its newline, so that it stands on no command line.
(umask 077 && printf '%s' "$web_secret" >"$run/root/root/web-password")
status=$(request signin -b /root/web.jar -c /root/web.jar --data-urlencode password@/root/web-password \
  --data-urlencode "csrf=$csrf" "$page/signin")
cookie=$({ grep -i '^set-cookie: plonder-session=' "$run/signin.headers" || true; } | tr -d '\r')
check "plonder-web: curl signs in: 303 to /, a session cookie HttpOnly and SameSite=Strict ($status; ${cookie%%=*})" \
  test "$status" = 303 -a -n "$(grep -iE '^location: (/|http://plonder\.home\.arpa:8423/)\s*$' "$run/signin.headers")" -a \
  -n "$(grep -i 'httponly' <<<"$cookie")" -a -n "$(grep -i 'samesite=strict' <<<"$cookie")"
# A press before the program has set the board up would be answered 503: as a script would, the
# test waits until the state says the board is reachable.
reachable() { [ "$(request reachable -b /root/web.jar "$page/api/v1/state")" = 200 ] && grep -qF '"reachable":true' "$run/reachable.body"; }
check "plonder-web: signed in, the state says the board is reachable" within 10 reachable
check "plonder-web: socket C is off before the press" socket_is C false
# A script's way: the password in the Authorization header, from a file.
(umask 077 && printf 'Authorization: Bearer %s\n' "$web_secret" >"$run/root/root/web-auth")
# A session's cookie alone presses nothing: a POST it signs in needs the page's form token, which
# only the page's own script has.
status=$(request cookiepress -b /root/web.jar -H "Origin: $page" --json '{"state":"on"}' "$page/api/v1/sockets/c")
check "plonder-web: POST /api/v1/sockets/c with the session's cookie but no form token: 403 ($status)" test "$status" = 403
status=$(request press -H @/root/web-auth --json '{"state":"on"}' "$page/api/v1/sockets/c")
check "plonder-web: POST /api/v1/sockets/c {\"state\":\"on\"} with the password as a bearer token: 200, done ($status)" \
  test "$status" = 200 -a -n "$(grep -F '"result":"done"' "$run/press.body")"
check "plonder-web: ... vexasim's board switched socket C on" within 5 socket_is C true
hold=$(press_lines C On | sed -nE 's/.*"hold_ms":([0-9]+).*/\1/p' | tail -n 1)
check "plonder-web: ... one press of C On, its lines held ${hold:-?} ms" \
  test "$(presses C On)" = 1 -a "${hold:-0}" -ge 250 -a "${hold:-0}" -le 600
check "plonder-web: ... the board's record says C on by plonder-web" \
  test -n "$(inside grep -E '^c on [0-9]+ [0-9]+ plonder-web( |$)' /run/lock/plonder-127.0.0.1-4223-b6E.record)"

status=$(request bearer -H @/root/web-auth "$page/api/v1/sockets/c")
check "plonder-web: GET /api/v1/sockets/c with the password as a bearer token: 200, on ($status)" \
  test "$status" = 200 -a -n "$(grep -F '"state":"on"' "$run/bearer.body")"
web_secret_nowhere() {
  {
    inside ps -eo args
    inside bash -c 'cat /proc/[0-9]*/environ'
    inside journalctl -o verbose --no-pager
    inside systemctl show plonder-web
  } >"$run/web-seen" 2>&1 || true
  [ -s "$run/web-seen" ] && ! grep -qaF "$web_secret" "$run/web-seen"
}
check "plonder-web: the password is in no command line, environment, journal line or systemctl show" web_secret_nowhere

# On for a while, across a restart: the timer is kept in the state directory and fires once.
status=$(request timer -H @/root/web-auth --json '{"state":"on","for":8}' "$page/api/v1/sockets/d")
timer_set=$SECONDS
check "plonder-web: D on for 8 s: 200 ($status), D on on the board" \
  test "$status" = 200 -a -n "$(grep -F '"until":1' "$run/timer.body")"
within 5 socket_is D true || true
check "plonder-web: ... the timer is kept in /var/lib/private/plonder-web" \
  test -n "$(inside find /var/lib/private/plonder-web -type f -size +0)"
web_pid=$(web_show MainPID)
inside systemctl restart plonder-web || true
check "plonder-web: systemctl restart before the timer's end: a new process ($((SECONDS - timer_set)) s after the press)" \
  test "$(web_show MainPID)" != "$web_pid" -a "$(web_show ActiveState)" = active -a $((SECONDS - timer_set)) -lt 7
status=$(request old-session -b /root/web.jar "$page/api/v1/state")
check "plonder-web: ... the session of before the restart is gone: 401 ($status)" test "$status" = 401
within 20 socket_is D false || true
check "plonder-web: ... D off after the restart, $((SECONDS - timer_set)) s after the press" socket_is D false
sleep 3
check "plonder-web: ... pressed Off once ($(presses D Off) presses of D Off)" test "$(presses D Off)" = 1

# A non-loopback address without a password: refused, status 2, and not started again.
rm "$run/root/etc/credstore/plonder-web-password"
cursor=$(mark)
web_restart
check "plonder-web: --listen 0.0.0.0 without the password: failed with status 2, not to be started again" \
  within 10 web_is ActiveState failed
names_option() { web_lines --after-cursor "$cursor" | grep -qF -- '--password-file'; }
within 5 names_option || true
check "plonder-web: ... status $(web_show ExecMainStatus), restarts $(web_show NRestarts), the journal names --password-file" \
  test "$(web_show ExecMainStatus) $(web_show NRestarts)" = "2 0" -a -n "$(web_lines --after-cursor "$cursor" | grep -F -- '--password-file')"

printf '%s\n' "$web_secret" >"$run/root/etc/credstore/plonder-web-password"
chmod 600 "$run/root/etc/credstore/plonder-web-password"
web_restart
within 10 web_is ActiveState active || true
web_pid=$(web_show MainPID)
echo "-- apt-get install ./plonder-web with version $web_version+rebuilt1"
apt install /root/debs/upgrade/plonder-web.deb || fault "apt-get install of plonder-web's upgrade"
web_upgraded() { web_is ActiveState active && [ "$(web_show MainPID)" != "$web_pid" ]; }
check "plonder-web: an upgrade restarts the running service" within 10 web_upgraded
check "plonder-web: ... which answers with the password" test "$(request upgraded -H @/root/web-auth "$page/api/v1/state")" = 200
# HTTPS, with the certificate and key as credentials from /etc/credstore (readable by root alone),
# as /etc/default/plonder-web says: the test's certificate for localhost and 127.0.0.1.
tls_certs=/etc/mosquitto/certs/plonder-test
install -m 600 "$tls/server.pem" "$run/root/etc/credstore/plonder-web-tls-cert"
install -m 600 "$tls/server.key" "$run/root/etc/credstore/plonder-web-tls-key"
printf 'PLONDER_WEB_OPTIONS="--tls-cert /run/credentials/plonder-web.service/tls-cert --tls-key /run/credentials/plonder-web.service/tls-key"\n' \
  >"$run/root/etc/default/plonder-web"
web_restart
within 10 web_is ActiveState active || true
secure=https://127.0.0.1:8423
status=$(request tls-signin-page --cacert "$tls_certs/ca.pem" -c /root/web-tls.jar "$secure/signin")
csrf=$({ grep -oE '<input[^>]*name="csrf"[^>]*>' "$run/tls-signin-page.body" || true; } | sed -nE 's/.*value="([^"]*)".*/\1/p' | head -n 1)
status=$(request tls-signin --cacert "$tls_certs/ca.pem" -b /root/web-tls.jar -c /root/web-tls.jar \
  --data-urlencode password@/root/web-password --data-urlencode "csrf=$csrf" "$secure/signin")
cookie=$({ grep -i '^set-cookie: plonder-session=' "$run/tls-signin.headers" || true; } | tr -d '\r')
check "plonder-web: HTTPS with the certificate and key from /etc/credstore: curl, trusting the test's CA, signs in (303), the cookie Secure" \
  test "$status" = 303 -a -n "$(grep -i '; *secure' <<<"$cookie")"
status=$(request tls-state --cacert "$tls_certs/ca.pem" -b /root/web-tls.jar "$secure/api/v1/state")
check "plonder-web: ... and reads the state with that session ($status)" test "$status" = 200

stop_status=0
inside systemctl stop plonder-web || stop_status=$?
check "plonder-web: systemctl stop: exit 0, the program ended with status 0" \
  test $stop_status -eq 0 -a "$(web_show ExecMainStatus)" = 0 -a "$(web_show Result)" = success
inside systemctl start plonder-web || true
within 10 web_is ActiveState active || true

apt remove plonder-web || fault "apt-get remove of plonder-web"
check "plonder-web: apt-get remove stops it" test -z "$(inside pgrep -x plonder-web)" -a "$(request removed "$page/")" = 000
check "plonder-web: ... /etc/default/plonder-web and the state directory stay until purge" \
  inside test -f /etc/default/plonder-web -a -d /var/lib/private/plonder-web
apt purge plonder-web || fault "apt-get purge of plonder-web"
web_left() {
  inside find /etc /var/lib /lib/systemd /usr -name '*plonder-web*' 2>/dev/null
  inside dpkg-query -W -f '${db:Status-Abbrev}\n' plonder-web 2>/dev/null | grep -v '^un' || true
}
check "plonder-web: apt-get purge leaves nothing of it: $(web_left | xargs)" test -z "$(web_left)"
inside systemctl stop board-watch || true
