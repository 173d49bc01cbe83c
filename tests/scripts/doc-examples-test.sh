#!/usr/bin/env bash
# Runs the example commands of the README, docs/ and the manual pages against this build's
# programs, so that a page that drifts from the programs fails the suite. Which commands count is
# extract-examples.awk's convention (```sh blocks; EXAMPLES in the manual pages; a block that begins
# "# not run by the tests: REASON" is left out, which is how the ones that change the machine are
# marked).
#
# Each file is one shell session, its commands run in order, in a folder below WORK_DIR that looks
# like the checkout: its top-level entries are links to the source's, and build/normal and build/run
# are links to this build, whose programs are also on PATH under their installed names. A session
# that starts no vexasim of its own gets one on the daemon's usual ports 4223 and 4224; the whole
# test runs in a network namespace of its own, so those are free, and on an Xvfb of its own.
# Plonder, vexasim and vexasim-view started in the foreground run on in the background (on a
# terminal they would run until closed) and must still run 2 s later. The commands run in the session's
# shell, so that what one sets up (a descriptor, a variable) the next one has; a command fails its
# session with its status, and a session fails when it runs longer than 120 s. Everything a session
# started is stopped after it.
# Usage: doc-examples-test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/testlib.sh"
in_private_network "$@"
source_dir=$1 build=$2 work=$3

rm -rf "$work"
mkdir -p "$work/bin" "$work/checkout/build"
# scripts/ is copied: a script finds the checkout by its own resolved path, and must find this one.
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  case $(basename -- "$entry") in
    build | scripts | '.[!.]*') ;;
    *) ln -s "$entry" "$work/checkout/" ;;
  esac
done
cp -r "$source_dir/scripts" "$work/checkout/"
ln -s "$build" "$work/checkout/build/normal"
ln -s "$build" "$work/checkout/build/run"
for program in app/Plonder switch/plonder-switch mqtt/plonder-mqtt web/plonder-web sim/vexasim sim/view/vexasim-view; do
  [ -x "$build/$program" ] && ln -s "$build/$program" "$work/bin/"
done
export PATH=$work/bin:$PATH
# A home of its own, so that what an example keeps there (plonder-web's timers) stays in the build.
mkdir -p "$work/home"
export HOME=$work/home
unset XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
xvfb=$!
exec 5>&-
tag="PLONDER_DOC_EXAMPLES=$$"
trap 'kill $xvfb 2>/dev/null; kill_tagged "$tag"' EXIT
until_true 30 grep -q '^[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
export DISPLAY=:$(head -n 1 "$work/display")

# glob TEXT: TEXT as a bash pattern that matches itself, with "..." standing for anything.
glob() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\*/\\*}
  text=${text//\?/\\?}
  text=${text//\[/\\[}
  text=${text//\]/\\]}
  printf '%s' "${text//.../*}"
}

# session FILE: writes the session's script from FILE's examples. A command whose output the page
# shows has that output compared: each shown line must match a line it printed, in order (a
# program that runs on is given 5 s to print it).
session() {
  local file=$1 name=${1#"$source_dir"/} i j command background shown
  local -a lines=() commands=()
  while IFS=$'\t' read -r i command; do
    lines+=("$i")
    commands+=("$command")
  done < <(awk -f "$here/extract-examples.awk" "$file")
  {
    echo 'set -eo pipefail'
    echo 'at() { where=$1; }'
    echo 'alive() { sleep 2; kill -0 "$1" 2>/dev/null || { wait "$1"; echo "$where: it ended with status $?" >&2; exit 1; }; }'
    echo 'matches() { local file=$1 line i=0; shift; while IFS= read -r line; do (( i < $# )) || break; local want=("$@"); [[ $line == ${want[i]} ]] && i=$((i + 1)); done <"$file"; (( i == $# )); }'
    echo 'shows() { local file=$1 deadline=$((SECONDS + 5)); shift; until matches "$file" "$@"; do (( SECONDS < deadline )) || { echo "'"$name"':$where: the output differs from the page; it printed:" >&2; cat "$file" >&2; exit 1; }; sleep 0.1; done; }'
    echo "trap 'echo \"$name:\$where: exit status \$?\" >&2' ERR"
    if ! printf '%s\n' "${commands[@]}" | grep -qE '^([^?].*/)?vexasim( |$)'; then
      echo 'vexasim --quiet >/dev/null & sleep 0.5'
    fi
    for ((i = 0; i < ${#commands[@]}; i++)); do
      command=${commands[i]}
      [[ $command != '?'* ]] || continue
      if [ "$command" = '!unrun' ]; then
        echo "echo '$name:${lines[i]}: a \"\$ \" command outside a \`\`\`sh block, which the tests would not run' >&2; exit 1"
        continue
      fi
      shown=()
      for ((j = i + 1; j < ${#commands[@]}; j++)); do
        [[ ${commands[j]} == '?'* ]] || break
        shown+=("$(glob "${commands[j]#\?}")")
      done
      printf 'at %s\n' "${lines[i]}"
      # A window or a daemon runs until closed: here it runs on in the background.
      background=false
      [[ $command =~ ^(build/[a-z]+/[a-z/]+/)?(Plonder|vexasim|vexasim-view)([[:space:]][^\&|;]*)?$ ]] && background=true
      if $background; then
        printf '%s >"$OUT.%s" 2>&1 &\nalive $!\n' "$command" "$i"
      elif [ ${#shown[@]} -gt 0 ]; then
        printf '{ %s\n} >"$OUT.%s"\n' "$command" "$i"
      else
        printf '%s\n' "$command"
      fi
      if [ ${#shown[@]} -gt 0 ]; then
        printf 'shows "$OUT.%s"' "$i"
        printf ' %q' "${shown[@]}"
        printf '\n'
      fi
    done
  } >"$work/session.sh"
}

failures=0 files=0
for file in "$source_dir/README.md" "$source_dir"/docs/*.md "$source_dir"/packaging/*.1; do
  [ -n "$(awk -f "$here/extract-examples.awk" "$file")" ] || continue
  files=$((files + 1))
  session "$file"
  cp "$work/session.sh" "$work/session-$(basename -- "$file").sh"
  status=0
  set -m
  (cd "$work/checkout" && exec env "$tag" OUT="$work/output" timeout 120 bash "$work/session.sh") </dev/null >"$work/session.out" 2>&1 &
  pid=$!
  set +m
  wait "$pid" || status=$?
  kill -TERM -- "-$pid" 2>/dev/null || true
  kill_tagged "$tag"
  if [ $status -eq 0 ]; then
    echo "ok: ${file#"$source_dir"/}"
  else
    failures=$((failures + 1))
    echo "FAIL: ${file#"$source_dir"/}" >&2
    sed 's/^/    /' "$work/session.out" >&2
  fi
done
[ $failures -eq 0 ] || fail "$failures of $files files' examples failed"
echo "the examples of $files files ran"
