#!/usr/bin/env bash
# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer (all of
# it) and ThreadSanitizer (the tests that run threads), with no recovery:
# the first report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
supp="$PWD/tests/sanitizers"

export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cmake -S . -B build-asan -DKAVRIX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DKAVRIX_SANITIZE=address,undefined >/dev/null
cmake -S . -B build-tsan -DKAVRIX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DKAVRIX_SANITIZE=thread >/dev/null
# Both trees at once: the compilers keep every core busy through the links.
cmake --build build-asan -j"$jobs" >build-asan/build.log 2>&1 &
asan_build=$!
cmake --build build-tsan -j"$jobs" >build-tsan/build.log 2>&1 &
tsan_build=$!
for tree in asan tsan; do
  pid_var=${tree}_build
  if ! wait "${!pid_var}"; then
    echo "the $tree build failed; its last lines:"
    tail -n 60 "build-$tree/build.log"
    exit 1
  fi
done

bash scripts/run-ctest.sh build-asan -j"$jobs" --timeout 900

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
# The tests that run library code on several threads at once.
bash scripts/run-ctest.sh build-tsan -j"$jobs" --timeout 900 \
  -R "${KAVRIX_TSAN_TESTS:-Concurren|Thread|Recording|Job|Grab|Faults|XLoad|Leaks|LostServer|HostErrorHandler|LargeDesktopScreen|MadeApart|Shared|Damage|Variable}"
