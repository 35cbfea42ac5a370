#!/usr/bin/env bash
# Runs every fuzz target for a bounded time each (FUZZ_SECONDS, default 30).
set -euo pipefail
dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
shopt -s nullglob
# Readable stack traces when a target finds something.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
fi
found=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  "$f" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
done
[ $found -eq 1 ] || { echo "no fuzz targets in $dir/fuzz" >&2; exit 1; }
