#!/usr/bin/env bash
# Runs ctest on build folder $1 with the rest of the arguments. A test that
# times out is run once more; every test that ran for more than
# KAVRIX_TEST_HANG_S seconds (120 by default) leaves a report of where it
# was (the process tree and the stacks), printed at the end whatever the
# outcome. A run that fails keeps its whole output, and every test's output
# (JUnit XML), in $1/test-logs/, so that a rare failure can be read later.
set -uo pipefail
build=$1
shift
case $build in /*) ;; *) build="$PWD/$build" ;; esac
export KAVRIX_HANG_DIR="$build/hangs"
rm -rf "$KAVRIX_HANG_DIR"
mkdir -p "$KAVRIX_HANG_DIR" "$build/test-logs"
stamp=$(date +%Y%m%d-%H%M%S)-$$
log="$build/test-logs/run-$stamp.log"
junit="$build/test-logs/run-$stamp.xml"
status=0
ctest --test-dir "$build" --output-on-failure --repeat after-timeout:2 \
  --output-junit "$junit" "$@" 2>&1 | tee "$log" || status=$?
for report in "$KAVRIX_HANG_DIR"/*.txt; do
  [ -e "$report" ] || continue
  { echo "--- a test hung; its report ($report):"; cat "$report"; } | tee -a "$log"
done
if [ "$status" -eq 0 ]; then
  rm -f "$log" "$junit"
else
  echo "--- this run's output is kept in $log (each test's output: $junit)"
fi
exit "$status"
