#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder for a few seconds each, starting from its seed corpus.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-20}
shopt -s nullglob
# Every target of the source tree must have been built: a target that no longer compiles would
# otherwise drop out of the run unnoticed.
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  [ -x "$build/fuzz/$name" ] || { echo "run-fuzz: $name was not built" >&2; exit 1; }
done
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets in $build/fuzz"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "run-fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>"$corpus.log" || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
