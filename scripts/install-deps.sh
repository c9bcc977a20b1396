#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kavrix
# need. Packages already present are skipped; nothing is downloaded when
# everything is there.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libx11-dev rapidjson-dev
  # recording: encoders, container writer, converter; ffmpeg for GIFs
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libyuv-dev ffmpeg
  # tests
  libgtest-dev libpng-dev libxext-dev xvfb
  # localedef and the locale sources, for the tests in a comma locale
  locales
  # sanitizer and fuzzing suites, benchmarks
  clang libclang-rt-14-dev libbenchmark-dev
  # the kavrix program and its terminal tests; the Python and Node bindings'
  # tests (NodeSource's nodejs carries npm itself)
  libcli11-dev python3-pytest tmux nodejs $(command -v npm >/dev/null || echo npm)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
