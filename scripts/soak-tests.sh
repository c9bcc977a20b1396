#!/usr/bin/env bash
# Runs the test suite of an existing build several times in a row, at twice
# as many jobs as there are cores, while a build of the library in a scratch
# folder loads the machine: a failure that shows only under load shows here.
#
#   scripts/soak-tests.sh [BUILD_DIR [RUNS]]      (build, 5)
#
# The output of every failed run stays in BUILD_DIR/test-logs/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
jobs=$(($(nproc) * 2))
load=$(mktemp -d)
trap 'kill -- -$loader 2>/dev/null; wait 2>/dev/null; rm -rf "$load"' EXIT
# The load: the library built from scratch, over and over.
set -m
(
  while :; do
    rm -rf "$load/build"
    cmake -S . -B "$load/build" -DKAVRIX_BUILD_TESTS=OFF >/dev/null 2>&1
    cmake --build "$load/build" -j"$(nproc)" >/dev/null 2>&1
  done
) &
loader=$!
set +m
failed=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  if bash scripts/run-ctest.sh "$build" -j"$jobs" --timeout 600 >"$build/test-logs/soak-last.log" 2>&1; then
    echo "run $run: passed in $(($(date +%s) - start)) s"
  else
    failed=$((failed + 1))
    echo "run $run: FAILED in $(($(date +%s) - start)) s:"
    sed -n '/The following tests FAILED/,$p' "$build/test-logs/soak-last.log"
  fi
done
rm -f "$build/test-logs/soak-last.log"
echo "$failed of $runs runs failed"
[ "$failed" -eq 0 ]
