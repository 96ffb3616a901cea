#!/usr/bin/env bash
# Checks the naming rule (.clang-tidy at the root of the repository) on the Windows sources: wardel,
# dnsrestore, winsupport and the helpers of the Wine tests. clang-tidy reads them as the MinGW build
# compiles them, from that build's compile_commands.json; clang is told the Windows target and given
# MinGW's C++ headers, which it does not find by itself.
#
#   check-naming-windows.sh [build dir]    default: build/test (after `cmake --build --preset test`)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/test}")
DB_DIR=$BUILD/windows_tools
DB=$DB_DIR/compile_commands.json
TRIPLE=i686-w64-mingw32
FOLDERS=(src/wardel src/dnsrestore src/winsupport tests/windows/helpers)

die() {
  echo "check-naming-windows: $*" >&2
  exit 1
}
[ -f "$DB" ] || die "no $DB: build the test preset first"
command -v clang-tidy >/dev/null || die "clang-tidy is not installed: scripts/install-deps.sh test"

# Every source of these folders must be in the build, or it would escape the check.
mapfile -t built < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$DB" | sort -u)
files=()
for folder in "${FOLDERS[@]}"; do
  while IFS= read -r f; do
    printf '%s\n' "${built[@]}" | grep -qxF "$f" || die "$f is not in $DB, so it cannot be checked"
    files+=("$f")
  done < <(find "$ROOT/$folder" -name '*.cpp' | sort)
done

# MinGW's C++ headers, in the order its compiler searches them.
cxx=$(command -v $TRIPLE-g++-win32 || command -v $TRIPLE-g++) || die "$TRIPLE-g++ is not installed"
extra=("--extra-arg=--target=$TRIPLE")
while IFS= read -r dir; do
  extra+=("--extra-arg=-isystem$dir")
done < <("$cxx" -E -x c++ - -v </dev/null 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list/s/^ \(.*\/c++.*\)$/\1/p')

header_filter="^$ROOT/(src/(wardel|dnsrestore|winsupport)|tests/windows)/"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P 4 clang-tidy --quiet -p "$DB_DIR" "${extra[@]}" --header-filter="$header_filter" \
    >"$out" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (generated|treated as errors?)\.?$' "$out" || true
# xargs ends with status 123 when any clang-tidy call failed.
[ "$status" -eq 0 ] || die "names that break the rule (above), in ${#files[@]} files checked"
echo "check-naming-windows: ${#files[@]} files follow the naming rule"
