#!/usr/bin/env bash
# Every test: the Linux build's, then the Windows build's under Wine. The
# Windows libraries build in the background meanwhile (at most 8 wide, at a
# lower priority), so the Linux tests never wait for them.
#   JOBS          parallelism of the builds and the test runs (default: nproc)
#   WINDOWS_JOBS  parallelism of the Windows libraries' build (default: 8 at most)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
windows_jobs=${WINDOWS_JOBS:-$jobs}
if [ "$windows_jobs" -gt 8 ]; then windows_jobs=8; fi
deps=$PWD/build-windows/deps
mkdir -p build-windows
deps_log=build-windows/deps.log

# A process group of its own, so that a failed Linux step stops all of it.
# The Windows tool chain's packages come first: the Linux ones are in already.
set -m
nice -n 10 bash -c 'bash scripts/setup.sh windows && JOBS="$1" bash scripts/windows-deps.sh "$2"' \
  windows-deps "$windows_jobs" "$deps" >"$deps_log" 2>&1 &
deps_pid=$!
set +m
stop_deps() { kill -- "-$deps_pid" 2>/dev/null || true; }
trap stop_deps EXIT

status=0
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1

echo "== the Windows libraries (log: $deps_log)"
if ! wait "$deps_pid"; then
  trap - EXIT
  tail -30 "$deps_log"
  echo "the Windows libraries did not build"
  exit 1
fi
trap - EXIT
cat "$deps_log"

windows_start=$SECONDS
"${MAKE:-make}" --no-print-directory windows JOBS="$jobs" WINDOWS_JOBS="$windows_jobs"
ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300 -L windows || status=1
echo "== the Windows build and its tests took $((SECONDS - windows_start)) s after the Linux tests"
exit "$status"
