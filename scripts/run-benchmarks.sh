#!/usr/bin/env bash
# Runs every Google Benchmark program of a build once, one after another, with medians of a few
# repetitions: compare figures only within one run, the machines are shared.
#
#   run-benchmarks.sh <bin dir> [extra benchmark flags...]
set -euo pipefail
bin=${1:?usage: run-benchmarks.sh <bin dir> [flags...]}
shift
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
done
