#!/usr/bin/env bash
# Proves on this machine that the package lists are complete. Every file from outside the
# repository that the given builds read, and every program the scripts and tests start, must come
# from a Debian package that the lists install on a fresh Debian 12: one named in them, a dependency
# of one (Depends and Pre-Depends, followed recursively; of alternatives, the one apt would pick), or
# the base system every image has (Essential or Priority: required). A package installed by hand, or
# an alternative that happens to be installed here, can therefore never hide a missing entry. Fails
# naming each such file and its package.
#
# What a build read:
#   - headers: the compiler's own dependency files (*.o.d, written with -MD for every object);
#   - CMake files: CMAKE_MAKEFILE_DEPENDS in CMakeFiles/Makefile.cmake, the list CMake keeps of
#     every file its configure read (package configs, Find modules), to know when to run again;
#   - pkg-config files: the modules each pkg_check_modules asked for (recorded in the cache),
#     resolved by pkg-config with its audit log, which names every module it reads on the way;
#   - libraries named by path in the link commands, and every path in the cache (compilers,
#     archivers, linker, pkg-config, programs and libraries found by find_program/find_library).
#
# Usage: check-packages.sh [--packages "NAME ..."] [--programs "NAME ..."] [--files FILE] [--show]
#                          BUILD_DIR ...
#   --packages  the install list to check against (default: both lists of common.sh)
#   --programs  programs to look up on PATH (default: both program lists of common.sh)
#   --files     more absolute paths to check, one a line
#   --show      print "package<TAB>path<TAB>what" for every input
set -euo pipefail
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/common.sh"
export LC_ALL=C

packages="${PLONDER_RUN_PACKAGES[*]} ${PLONDER_TEST_PACKAGES[*]}"
programs="${PLONDER_RUN_PROGRAMS[*]} ${PLONDER_TEST_PROGRAMS[*]}"
extra_files=""
show=false
dirs=()
while [ $# -gt 0 ]; do
  case $1 in
    --packages) packages=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --files) extra_files=$2; shift 2 ;;
    --show) show=true; shift ;;
    -*) echo "check-packages: unknown option $1" >&2; exit 2 ;;
    *) dirs+=("$(cd "$1" && pwd -P)"); shift ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plonder-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-packages: FAIL: $*" >&2
  exit 1
}

inputs=$work/inputs # path <TAB> what, one line per read
: >"$inputs"

# Lexically normalised absolute paths ("." and ".." folded, relative ones taken from a base
# directory), outside the repository and the build directories. Symbolic links stay as they are,
# since dpkg records a link under its own name (libXtst.so is libxtst-dev's, its target libxtst6's).
normalise='
function norm(path, base,    n, parts, out, i, k, stack) {
  if (substr(path, 1, 1) != "/") path = base "/" path
  n = split(path, parts, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (k > 0) k--; continue }
    stack[++k] = parts[i]
  }
  out = ""
  for (i = 1; i <= k; i++) out = out "/" stack[i]
  return out == "" ? "/" : out
}
function ours(path,    i, n, roots) {
  n = split(exclude, roots, "\n")
  for (i = 1; i <= n; i++) if (path == roots[i] || index(path, roots[i] "/") == 1) return 1
  return 0
}
function emit(path, what) {
  if (ours(path) || (path in seen)) return
  seen[path] = 1
  printf "%s\t%s\n", path, what
}'
# The repository and each build's own source tree (a build may come from another checkout), one a
# line: a path may hold spaces.
exclude=$PLONDER_ROOT
for dir in "${dirs[@]}"; do
  exclude+=$'\n'$dir
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  [ -z "$source_dir" ] || exclude+=$'\n'$source_dir
done

for dir in "${dirs[@]}"; do
  name=${dir#"$PLONDER_ROOT"/}
  [ -f "$dir/CMakeCache.txt" ] && [ -f "$dir/CMakeFiles/Makefile.cmake" ] || fail "$dir is not a configured build"

  # The compiler runs in the directory above CMakeFiles/, so relative paths start there.
  find "$dir" -path '*/CMakeFiles/*' -name '*.o.d' -type f >"$work/depfiles"
  [ -s "$work/depfiles" ] || fail "no compiler dependency files (*.o.d) in $dir: build it first"
  tr '\n' '\0' <"$work/depfiles" | xargs -0 awk -v exclude="$exclude" -v what="header read by $name" "$normalise"'
    FNR == 1 { base = substr(FILENAME, 1, index(FILENAME, "/CMakeFiles/") - 1) }
    {
      line = $0
      sub(/\\$/, "", line)
      gsub(/\\ /, "\001", line)
      n = split(line, tokens, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        token = tokens[i]
        if (token == "" || token ~ /:$/) continue
        gsub("\001", " ", token)
        emit(norm(token, base), what)
      }
    }' >>"$inputs"

  awk -v exclude="$exclude" -v base="$dir" -v what="read by the configure of $name" "$normalise"'
    /^set\(CMAKE_MAKEFILE_DEPENDS/ { on = 1; next }
    on && /^ *\)/ { on = 0 }
    on && match($0, /"[^"]*"/) { emit(norm(substr($0, RSTART + 1, RLENGTH - 2), base), what) }
  ' "$dir/CMakeFiles/Makefile.cmake" >>"$inputs"

  # Everything the cache holds as a path: compilers, tools, found programs and libraries.
  sed -nE 's/^([A-Za-z0-9_.+-]+):FILEPATH=(\/.*)$/\2\t\1/p' "$dir/CMakeCache.txt" |
    while IFS=$'\t' read -r path entry; do
      if [ -e "$path" ]; then printf '%s\t%s\n' "$path" "$entry in the cache of $name"; fi
    done | awk -F'\t' -v exclude="$exclude" "$normalise"'{ emit(norm($1, "/"), $2) }' >>"$inputs"

  find "$dir" -path '*/CMakeFiles/*' -name link.txt -type f -exec cat {} + | tr ' ' '\n' |
    awk -v exclude="$exclude" -v what="linked by $name" "$normalise"'
      /^\// && /\.(a|so)(\.[0-9.]+)?$/ { emit(norm($0, "/"), what) }' >>"$inputs"

  modules=$(sed -nE 's/^__pkg_config_arguments_[A-Za-z0-9_]+:INTERNAL=//p' "$dir/CMakeCache.txt" | tr ';' '\n' |
    awk '!/^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|STATIC|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$/' |
    sed -E 's/[<>=].*//' | sort -u | tr '\n' ' ')
  if [ -n "${modules// /}" ]; then
    pkg_config=$(sed -n 's/^PKG_CONFIG_EXECUTABLE:FILEPATH=//p' "$dir/CMakeCache.txt")
    rm -f "$work/pkg-config.log"
    # shellcheck disable=SC2086 # a list of module names
    PKG_CONFIG_LOG=$work/pkg-config.log "$pkg_config" --cflags --libs $modules >/dev/null ||
      fail "pkg-config no longer resolves the modules $name was configured with: $modules"
    # shellcheck disable=SC2046
    "$pkg_config" --path $(awk '{ print $1 }' "$work/pkg-config.log" | sort -u) |
      awk -v exclude="$exclude" -v what="pkg-config file read by the configure of $name" "$normalise"'
        { emit(norm($0, "/"), what) }' >>"$inputs"
  fi
done

for program in $programs; do
  path=$(command -v "$program" 2>/dev/null) || fail "the program $program, which the scripts or tests run, is not on PATH"
  [[ $path == /* ]] || fail "$program is not a program ($path)"
  printf '%s\tthe program %s\n' "$path" "$program" >>"$inputs"
done
if [ -n "$extra_files" ]; then
  awk -v exclude="" -v what="listed in $extra_files" "$normalise"'/^\// { emit(norm($0, "/"), what) }' "$extra_files" >>"$inputs"
fi
sort -t$'\t' -k1,1 -u "$inputs" -o "$inputs"
[ -s "$inputs" ] || fail "nothing to check"

# Each path is looked up as it stands, then with /usr/lib and /lib (bin, sbin) swapped, since
# merged-/usr systems reach a file by both and dpkg knows only the name its package ships, then
# the same for the file it finally points to (alternatives such as /usr/bin/c++ belong to nobody).
cut -f1 "$inputs" >"$work/paths"
tr '\n' '\0' <"$work/paths" | xargs -0 realpath -m -- >"$work/resolved"
paste "$work/paths" "$work/resolved" | awk -F'\t' '
  function swap(p) {
    if (p ~ /^\/usr\/(lib|lib32|lib64|libx32|bin|sbin)\//) return substr(p, 5)
    if (p ~ /^\/(lib|lib32|lib64|libx32|bin|sbin)\//) return "/usr" p
    return ""
  }
  { printf "%s\t%s\t%s\t%s\t%s\n", $1, $1, swap($1), $2, swap($2) }' >"$work/candidates"
dpkg-divert --list >"$work/diversions" 2>/dev/null || true
# A diverted file's original name goes into the query too: it names the packages of the moved file.
awk '$1 == "diversion" || $1 == "local" { for (i = 1; i < NF; i++) if ($i == "of") print $(i + 1) }' \
  "$work/diversions" >"$work/diverted"
cut -f2- "$work/candidates" | tr '\t' '\n' | cat - "$work/diverted" | grep '^/' | sort -u | tr '\n' '\0' |
  xargs -0 dpkg-query -S -- >"$work/owners" 2>/dev/null || true

# Which package each input comes from: dpkg's answer for the first candidate that has an owner.
# For a diverted path, the file there is the diverting package's; for the path it was moved to,
# it is the original packages' (all that ship the original name, less the diverting one).
awk -F'\t' -v OFS='\t' '
  FILENAME == ARGV[1] {
    if ($0 ~ /^diversion by / || $0 ~ /^local diversion/) next
    split($0, parts, ": ")
    path = substr($0, length(parts[1]) + 3)
    n = split(parts[1], names, ", ")
    for (i = 1; i <= n; i++) { sub(/:.*/, "", names[i]); owners[path] = owners[path] " " names[i] }
    next
  }
  FILENAME == ARGV[2] {
    # diversion of FROM to TO by PACKAGE | local diversion of FROM to TO
    split($0, w, " ")
    if (w[1] == "local") { from = w[4]; to = w[6]; by = "" } else { from = w[3]; to = w[5]; by = w[7] }
    diverted_by[from] = by; diverted_to[to] = from
    next
  }
  function owner(p,    from, by, n, i, names, out) {
    if (p in diverted_by) return (diverted_by[p] != "" && index(owners[p] " ", " " diverted_by[p] " ")) ? diverted_by[p] : ""
    if (p in diverted_to) {
      from = diverted_to[p]; by = diverted_by[from]; out = ""
      n = split(owners[from], names, " ")
      for (i = 1; i <= n; i++) if (names[i] != by) out = out " " names[i]
      return substr(out, 2)
    }
    return substr(owners[p], 2)
  }
  {
    found = ""
    for (i = 2; i <= 5 && found == ""; i++) if ($i != "") found = owner($i)
    print $1, found
  }' "$work/owners" "$work/diversions" "$work/candidates" >"$work/mapped"

# What the lists install on a fresh Debian 12: every named package and, followed recursively, their
# Depends and Pre-Depends; the base system (Essential, or Priority: required) is there already.
# Of alternatives ("a | b"), a group that what is counted so far already satisfies adds nothing;
# otherwise the first alternative counts, as apt would install it, even where another one happens
# to be installed here. A virtual package counts as its installed providers.
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}\t${Depends}\n' \
  >"$work/status"
awk -F'\t' -v roots="$packages" '
  function add(p) { if (!(p in allowed)) { allowed[p] = 1; queue[++queued] = p } }
  function bare(name) { sub(/\(.*/, "", name); gsub(/[ \t]/, "", name); sub(/:.*/, "", name); return name }
  function satisfied(name,    k, j, pv) {
    if (name in allowed) return 1
    if (name in providers) { k = split(providers[name], pv, " "); for (j = 1; j <= k; j++) if (pv[j] in allowed) return 1 }
    return 0
  }
  substr($1, 2, 1) != "i" { next }
  {
    installed[$2] = 1
    if ($3 == "yes" || $4 == "required") base[$2] = 1
    n = split($5, provided, ",")
    for (i = 1; i <= n; i++) { v = bare(provided[i]); if (v != "") providers[v] = providers[v] " " $2 }
    depends[$2] = depends[$2] "," $6 "," $7
  }
  END {
    for (p in base) add(p)
    n = split(roots, named, " ")
    for (i = 1; i <= n; i++) if (named[i] in installed) add(named[i])
    while (done < queued) {
      p = queue[++done]
      groups = split(depends[p], group, ",")
      for (g = 1; g <= groups; g++) {
        alternatives = split(group[g], alternative, "|")
        met = 0
        for (a = 1; a <= alternatives && !met; a++) if (satisfied(bare(alternative[a]))) met = 1
        if (met) continue
        name = bare(alternative[1])
        if (name == "") continue
        if (name in installed) add(name)
        else if (name in providers) { k = split(providers[name], pv, " "); for (j = 1; j <= k; j++) add(pv[j]) }
      }
    }
    for (p in allowed) print p
  }' "$work/status" | sort >"$work/allowed"

# The verdict, one line per input: OK, UNOWNED, or MISSING with the packages it comes from.
join -t$'\t' "$inputs" <(sort -t$'\t' -k1,1 "$work/mapped") | awk -F'\t' -v OFS='\t' '
  FILENAME == ARGV[1] { allowed[$1] = 1; next }
  {
    n = split($3, names, " "); ok = 0
    for (i = 1; i <= n; i++) if (names[i] in allowed) ok = 1
    print (n == 0 ? "UNOWNED" : ok ? "OK" : "MISSING"), $3, $1, $2
  }' "$work/allowed" - >"$work/verdicts"

if $show; then
  awk -F'\t' -v OFS='\t' '{ print ($2 == "" ? "-" : $2), $3, $4 }' "$work/verdicts"
fi

files=$(wc -l <"$work/verdicts")
if ! grep -qv '^OK' "$work/verdicts"; then
  echo "check-packages: $files files and programs, all from packages the list installs ($(cut -f2 "$work/verdicts" | tr ' ' '\n' | sort -u | wc -l) packages)"
  exit 0
fi

# The packages to add: those missing that no other missing one already pulls in. Each file they
# cover is named (at most three a package; a missing -dev package would otherwise repeat the same
# fault hundreds of times), then how many more files come from what they pull in.
awk -F'\t' '$1 == "MISSING" { print $2 }' "$work/verdicts" | tr ' ' '\n' | sed '/^$/d' | sort -u >"$work/missing"
awk -F'\t' '
  function bare(name) { sub(/\(.*/, "", name); gsub(/[ \t]/, "", name); sub(/:.*/, "", name); return name }
  FILENAME == ARGV[1] { missing[$1] = 1; order[++count] = $1; next }
  substr($1, 2, 1) == "i" { depends[$2] = depends[$2] "," $6 "," $7 }
  END {
    for (m in missing) queue[++queued] = m
    while (done < queued) {
      p = queue[++done]
      groups = split(depends[p], group, /[,|]/)
      for (g = 1; g <= groups; g++) {
        name = bare(group[g])
        if (name != "" && !(name in pulled)) { pulled[name] = 1; queue[++queued] = name }
      }
    }
    for (i = 1; i <= count; i++) if (!(order[i] in pulled)) out = out " " order[i]
    if (out == "") for (i = 1; i <= count; i++) out = out " " order[i]
    print substr(out, 2)
  }' "$work/missing" "$work/status" >"$work/add"

awk -F'\t' '$1 != "OK"' "$work/verdicts" | sort -t$'\t' -k2,2 -k3,3 | awk -F'\t' -v add="$(cat "$work/add")" '
  BEGIN { n = split(add, names, " "); for (i = 1; i <= n; i++) top[names[i]] = 1 }
  {
    key = $1 == "UNOWNED" ? "" : $2
    if (key != "" && !(key in top)) {
      split(key, owners, " ")
      if (!(key in counted)) { counted[key] = 1; others++ }
      rest++
      next
    }
    shown[key]++
    if (shown[key] <= 3) {
      if (key == "") print "check-packages: " $3 " (" $4 ") belongs to no Debian package; it was installed by hand"
      else print "check-packages: " $3 " (" $4 ") comes from " $2 ", which the package list does not install"
    } else if (shown[key] == 4) print "check-packages: ... and more from " (key == "" ? "no package" : key)
  }
  END { if (rest) print "check-packages: ... and " rest " files from " others " packages that those pull in" }' >&2

problems=$(grep -vc '^OK' "$work/verdicts")
echo "check-packages: FAIL: $problems of $files files and programs are not installed by the package list$([ -s "$work/missing" ] && echo "; add: $(cat "$work/add")")" >&2
exit 1
