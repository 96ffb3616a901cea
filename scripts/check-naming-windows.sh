#!/usr/bin/env bash
# Checks the naming rule (.clang-tidy at the root of the repository) on the Windows sources: wardel,
# dnsrestore, winsupport and the helpers of their Wine tests; and the server's platform layer with the
# helpers of its Wine suite, whose Windows half only the server's Windows build compiles. clang-tidy
# reads them as the MinGW builds compile them, from those builds' compile_commands.json; clang is told
# the Windows target and given MinGW's C++ headers, which it does not find by itself.
#
#   check-naming-windows.sh [build dir]    default: build/test (after `cmake --build --preset test`)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build/test}")

die() {
  echo "check-naming-windows: $*" >&2
  exit 1
}
command -v clang-tidy >/dev/null || die "clang-tidy is not installed: scripts/install-deps.sh test"

out=$(mktemp)
trap 'rm -f "$out"' EXIT

# check_build <build subdir> <target triple> <C++ compiler> <header filter> <folder...>
check_build() {
  local name=$1 db_dir=$BUILD/$1 triple=$2 cxx=$3 header_filter=$4
  shift 4
  local db=$db_dir/compile_commands.json
  [ -f "$db" ] || die "no $db: build the test preset first"

  # Every source of these folders must be in the build, or it would escape the check.
  local built files=() folder f
  built=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sort -u)
  for folder in "$@"; do
    while IFS= read -r f; do
      grep -qxF "$f" <<<"$built" || die "$f is not in $db, so it cannot be checked"
      files+=("$f")
    done < <(find "$ROOT/$folder" -name '*.cpp' | sort)
  done

  # MinGW's C++ headers, in the order its compiler searches them.
  command -v "$cxx" >/dev/null || die "$cxx is not installed"
  local extra=("--extra-arg=--target=$triple") dir
  while IFS= read -r dir; do
    extra+=("--extra-arg=-isystem$dir")
  done < <("$cxx" -E -x c++ - -v </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/s/^ \(.*\/c++.*\)$/\1/p')

  local status=0
  printf '%s\0' "${files[@]}" |
    xargs -0 -n 4 -P 4 clang-tidy --quiet -p "$db_dir" "${extra[@]}" --header-filter="$header_filter" \
      >"$out" 2>&1 || status=$?
  grep -v -E '^[0-9]+ warnings? (generated|treated as errors?)\.?$' "$out" || true
  # xargs ends with status 123 when any clang-tidy call failed.
  [ "$status" -eq 0 ] || die "names that break the rule (above), in ${#files[@]} files checked"
  echo "check-naming-windows: ${#files[@]} files of the $name build follow the naming rule"
}

i686_cxx=$(command -v i686-w64-mingw32-g++-win32 || command -v i686-w64-mingw32-g++ || echo i686-w64-mingw32-g++)
check_build windows_tools i686-w64-mingw32 "$i686_cxx" \
  "^$ROOT/(src/(wardel|dnsrestore|winsupport)|tests/windows)/" \
  src/wardel src/dnsrestore src/winsupport tests/windows/helpers
# Builds without the Windows server (OMBRIX_WINDOWS_SERVER=OFF) have no such folder.
if [ -d "$BUILD/windows_server" ]; then
  check_build windows_server x86_64-w64-mingw32 x86_64-w64-mingw32-g++-posix \
    "^$ROOT/(src/platform|tests/windows/server)/" src/platform tests/windows/server
fi
