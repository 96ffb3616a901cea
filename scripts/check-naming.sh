#!/usr/bin/env bash
# The naming rule of .clang-tidy over every source of ours that the host build compiles (src, tests,
# bench, fuzz). Fails on the first violation; the fix suggestions come with the report.
#
#   check-naming.sh <build dir with compile_commands.json>
set -euo pipefail
build=${1:?usage: check-naming.sh <build dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$build/compile_commands.json" ] || { echo "check-naming: no $build/compile_commands.json" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The compile commands are g++'s: clang needs Asio's coroutine switch and must not stop at g++-only
# warning options. Only our naming check runs; compiler warnings are the build's business.
if ! run-clang-tidy -p "$build" -j "$(nproc)" -quiet \
    -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
    -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-everything \
    "$root/(src|tests|bench|fuzz)/" >"$log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 'error:' | head -n 200 >&2
  echo "check-naming: names break the rule (see above)" >&2
  exit 1
fi
echo "check-naming: every name follows the rule"
