#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (FUZZ_SECONDS, default 60) on
# a copy of its seed corpus. A crash, a hang, a leak or a sanitizer report
# fails the run and leaves the reproducer in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKAVRIX_FUZZ=ON -DKAVRIX_BUILD_TESTS=OFF \
  -DKAVRIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_options fuzz_escape fuzz_png_args

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rm -rf build-fuzz/artifacts
mkdir -p build-fuzz/artifacts
# The targets run at once, each on a copy of its corpus.
fuzz_one() {
  local target=$1 corpus="build-fuzz/corpus/$1" log="build-fuzz/fuzz_$1.log" status=0
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  ./build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -artifact_prefix=build-fuzz/artifacts/"$target"- -print_final_stats=1 \
    "$corpus" >"$log" 2>&1 || status=$?
  echo "$status" >"build-fuzz/fuzz_$target.status"
}
targets=(options escape png_args)
echo "fuzzing ${targets[*]}: ${seconds}s each, at once"
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
done
wait "${pids[@]}"
failed=0
for target in "${targets[@]}"; do
  log="build-fuzz/fuzz_$target.log"
  status=$(cat "build-fuzz/fuzz_$target.status")
  echo "fuzz_$target:"
  grep -E "^(Done|stat::number_of_executed_units|SUMMARY)|ERROR" "$log" || true
  # A crash, a time-out, a leak or a sanitizer report ends libFuzzer with a
  # non-zero status and leaves the input behind.
  if [ "$status" -ne 0 ] || ls build-fuzz/artifacts/"$target"-* >/dev/null 2>&1; then
    echo "fuzz_$target failed (status $status); last lines of $log:"
    tail -n 40 "$log"
    ls build-fuzz/artifacts/"$target"-* 2>/dev/null || true
    failed=1
  fi
done
exit "$failed"
