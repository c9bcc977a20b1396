#!/usr/bin/env bash
# Installs what is missing, builds the library and its tests with warnings as
# errors, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DKAVRIX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"
bash scripts/run-ctest.sh "$BUILD_DIR" -j"$(nproc)" --timeout 600
