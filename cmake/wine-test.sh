#!/bin/sh
# Runs one Windows test program under Wine: wine-test.sh WINE PROGRAM [ARGS...]
# The program's output goes through a file. Wine's own processes (its server,
# its service manager) start from whichever program needs them first and keep
# that program's output open for as long as they live, which would hold the
# test runner's pipe open long after the test itself has ended.
wine=$1
shift
log=$(mktemp)
"$wine" "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit "$status"
