#!/usr/bin/env bash
# Runs every benchmark program of a release build, one after another.
set -euo pipefail
dir=${1:-build-release}
shopt -s nullglob
found=0
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || { echo "no benchmark programs in $dir/bench" >&2; exit 1; }
