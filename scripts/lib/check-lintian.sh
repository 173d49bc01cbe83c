#!/usr/bin/env bash
# Runs lintian on the packages. Fails on any error, on any warning that packaging/lintian-warnings
# does not list with its reason, and on a listed warning that lintian no longer gives, so the
# list stays true.
# Usage: check-lintian.sh DEB...
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"

kept=$PLONDER_ROOT/packaging/lintian-warnings
output=$(mktemp "${TMPDIR:-/tmp}/plonder-lintian.XXXXXX")
trap 'rm -f "$output"' EXIT

# --fail-on none: the verdict is ours; a non-zero status now means lintian itself failed.
if ! lintian --fail-on none --tag-display-limit 0 "$@" >"$output" 2>&1; then
  cat "$output"
  echo "check-lintian: FAIL: lintian did not run" >&2
  exit 1
fi
grep -v 'running with root privileges is not recommended' "$output" || true

status=0
errors=$(grep -c '^E: ' "$output" || true)
[ "$errors" -eq 0 ] || { echo "check-lintian: FAIL: $errors errors" >&2; status=1; }

# "W: PACKAGE: TAG [context]" -> "PACKAGE TAG"
given=$(sed -nE 's/^W: ([^ :]+)( \([^)]*\))?: ([^ ]+).*/\1 \3/p' "$output" | sort -u)
listed=$(sed -E '/^#/d; /^[[:space:]]*$/d' "$kept" | awk '{print $1, $2}' | sort -u)
unlisted=$(comm -23 <(echo "$given") <(echo "$listed") | sed '/^$/d')
stale=$(comm -13 <(echo "$given") <(echo "$listed") | sed '/^$/d')
if [ -n "$unlisted" ]; then
  echo "check-lintian: FAIL: warnings not listed in packaging/lintian-warnings:" >&2
  sed 's/^/  /' <<<"$unlisted" >&2
  status=1
fi
if [ -n "$stale" ]; then
  echo "check-lintian: FAIL: packaging/lintian-warnings lists warnings that lintian no longer gives:" >&2
  sed 's/^/  /' <<<"$stale" >&2
  status=1
fi
# Every kept warning carries its reason.
if awk '!/^#/ && NF > 0 && NF < 3' "$kept" | grep -q .; then
  echo "check-lintian: FAIL: a line in packaging/lintian-warnings gives no reason" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check-lintian: $# packages, no errors, $(grep -c '^W: ' "$output" || true) warnings, each listed with its reason"
exit $status
