#!/usr/bin/env bash
# ctest with its arguments, where a skipped test fails the run. No test here skips itself on
# purpose: GoogleTest reports the tests of a fixture whose set-up failed (a peer that did not
# start) as skipped, and ctest would count them as passed.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -q '\*\*\*Skipped' "$log"; then
  echo "Skipped tests count as failed here:" >&2
  grep '\*\*\*Skipped' "$log" | sed 's/ \.\.\.*/ /' >&2
  exit 1
fi
exit "$status"
