#!/usr/bin/env bash
# Runs ctest on build folder $1 with the rest of the arguments. A test that
# times out is run once more; every test that ran for more than
# KAVRIX_TEST_HANG_S seconds (120 by default) leaves a report of where it
# was (the process tree and the stacks), printed at the end whatever the
# outcome.
set -uo pipefail
build=$1
shift
case $build in /*) ;; *) build="$PWD/$build" ;; esac
export KAVRIX_HANG_DIR="$build/hangs"
rm -rf "$KAVRIX_HANG_DIR"
mkdir -p "$KAVRIX_HANG_DIR"
status=0
ctest --test-dir "$build" --output-on-failure --repeat after-timeout:2 "$@" || status=$?
for report in "$KAVRIX_HANG_DIR"/*.txt; do
  [ -e "$report" ] || continue
  echo "--- a test hung; its report ($report):"
  cat "$report"
done
exit "$status"
