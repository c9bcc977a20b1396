#!/usr/bin/env bash
# Installs what is missing, builds the library and the kavrix program, then
# probes the screen, takes a screenshot into out/screenshot.png and records
# two seconds into out/recording.mp4: of the X screen when one answers,
# otherwise of the moving test pattern (--test-pattern).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kavrix_cli >/dev/null
mkdir -p out
kavrix="$BUILD_DIR/cli/kavrix"
"$kavrix" probe
source=()
if "$kavrix" probe --json | grep -q '"source":"pattern"'; then
  source=(--test-pattern)
fi
"$kavrix" shot out/screenshot.png "${source[@]}"
"$kavrix" record out/recording.mp4 --duration 2 "${source[@]}"
