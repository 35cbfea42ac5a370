#!/usr/bin/env bash
# The main job: the overlay's core in one process, then the check tool's
# self-test (both members of a room in one process, over QUIC on loopback),
# then, with root, the network service serving its pipe for a few seconds
# while the check tool asks it for its status and diagnostics.
set -euo pipefail
dir=${1:-build}
echo "== the overlay's core"
"$dir/demo/korvitane-demo"
echo
echo "== korvitane-netcheck self-test"
"$dir/netcheck/korvitane-netcheck" self-test --seconds 4
echo
if [ "$(id -u)" -ne 0 ]; then
  echo "== the network service needs root for its pipe under /run/korvitane: skipped"
  exit 0
fi
pipe="korvitane-networkd-demo-$$"
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
echo "== korvitane-networkd --console on pipe $pipe"
"$dir/networkd/korvitane-networkd" --console --seconds 3 --pipe "$pipe" --state "$state/networkd-state.json" </dev/null &
service=$!
sleep 0.5
for action in status diagnostics; do
  echo "-- ipc $action"
  "$dir/netcheck/korvitane-netcheck" ipc --pipe "$pipe" --action "$action" || true
done
wait "$service"
