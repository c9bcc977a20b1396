#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kavrix
# need. Packages already present are skipped; nothing is downloaded when
# everything is there.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libx11-dev x11proto-dev rapidjson-dev
  # compressed PNG and JPEG screenshots
  libdeflate-dev libjpeg62-turbo-dev
  # recording: encoders, container writer, converter; ffmpeg for GIFs
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libyuv-dev ffmpeg
  # recording sound from a PulseAudio (or PipeWire) server; the tests' own
  # server with null sinks and pacat to play into them
  libpulse-dev pulseaudio pulseaudio-utils
  # tests
  libgtest-dev libpng-dev libxext-dev xvfb
  # monitors set up with xrandr; a cursor of the tests' own (RENDER) read
  # back through libXfixes
  x11-xserver-utils libxfixes-dev libxrender-dev
  # a server whose screen RandR can resize (Xvnc), for the grabbers' tests
  tigervnc-standalone-server
  # localedef and the locale sources, for the tests in a comma locale
  locales
  # the stacks of a test that hangs
  gdb procps
  # sanitizer and fuzzing suites, benchmarks
  clang libclang-rt-14-dev libbenchmark-dev
  # the kavrix program and its terminal tests; the Python and Node bindings'
  # tests (NodeSource's nodejs carries npm itself)
  libcli11-dev python3-pytest python3-numpy tmux nodejs $(command -v npm >/dev/null || echo npm)
  # the syntax check of the program's zsh completion
  zsh
  # the program's --select driven as a user would (xdotool), and Xwayland
  # under a headless Weston for its tests on a Wayland session's X server
  xdotool weston xwayland
  # what a browser (and so Electron) shows of the recordings
  chromium
  # packages: CPack's DEB generator (dpkg-shlibdeps, file), the Python wheel
  # and its pip tests (Debian's setuptools, wheel, pip and venv)
  dpkg-dev file python3-pip python3-setuptools python3-wheel python3-venv
  # the packages checked against Debian's rules
  lintian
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
