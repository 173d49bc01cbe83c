#!/usr/bin/env bash
# Catches a package check that passes a list lacking a package the build uses, or that maps files
# to the wrong package (merged /usr, "..", alternatives, diversions, links to another package).
# Usage: check-packages-test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
check=$PLONDER_ROOT/scripts/lib/check-packages.sh
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/plonder-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

all="${PLONDER_RUN_PACKAGES[*]} ${PLONDER_TEST_PACKAGES[*]}"
[[ " $all " == *" libxtst-dev "* ]] || fail "the package list lacks libxtst-dev"
without=$(tr ' ' '\n' <<<"$all" | grep -vx libxtst-dev | tr '\n' ' ')

echo "== the project's lists against $build"
if ! "$check" --packages "$all" "$build" >"$work/full.out" 2>&1; then
  cat "$work/full.out"
  fail "the check fails with the full lists"
fi

echo "== the lists without libxtst-dev"
if "$check" --packages "$without" "$build" >"$work/without.out" 2>&1; then
  fail "the check passes without libxtst-dev"
fi
cat "$work/without.out"
grep -qE '(X11/extensions/XTest\.h|pkgconfig/xtst\.pc) \(.*\) comes from libxtst-dev, which the package list does not install' \
  "$work/without.out" || fail "no line names libxtst-dev with XTest.h or xtst.pc"
grep -qE 'FAIL: .*; add: libxtst-dev$' "$work/without.out" || fail "the verdict does not ask for libxtst-dev alone"

echo "== paths that dpkg knows under another name"
# path given | path reported | package it must be mapped to
cases='/usr/lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/vector|/usr/include/c++/12/vector|libstdc++-12-dev
/usr/lib/x86_64-linux-gnu/libc.so.6|/usr/lib/x86_64-linux-gnu/libc.so.6|libc6
/lib/x86_64-linux-gnu/libc.so.6|/lib/x86_64-linux-gnu/libc.so.6|libc6
/usr/bin/c++|/usr/bin/c++|g++-12
/bin/sh|/bin/sh|dash
/usr/lib/x86_64-linux-gnu/libXtst.so|/usr/lib/x86_64-linux-gnu/libXtst.so|libxtst-dev'
cut -d'|' -f1 <<<"$cases" >"$work/paths"
"$check" --packages "$all" --programs "" --files "$work/paths" --show >"$work/shown" 2>&1 || true
while IFS='|' read -r given reported expected; do
  mapped=$(awk -F'\t' -v path="$reported" '$2 == path { print $1 }' "$work/shown")
  [ "$mapped" = "$expected" ] || fail "$given mapped to '$mapped', not $expected"
done <<<"$cases"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "passed"
