#!/usr/bin/env bash
# Installs what is missing, builds the library, takes a screenshot into
# out/screenshot.png and records about two seconds into out/recording.mp4:
# of the X screen when one answers, otherwise of the moving test pattern.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kavrix_demo >/dev/null
mkdir -p out
"$BUILD_DIR"/kavrix_demo out/screenshot.png out/recording.mp4
