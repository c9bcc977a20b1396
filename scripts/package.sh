#!/usr/bin/env bash
# Builds every installable piece into one folder (default out/packages):
#   libkavrix1_VERSION_ARCH.deb, libkavrix-dev_..., kavrix_...,
#   python3-kavrix_VERSION_all.deb                              (CPack, DEB)
#   kavrix-VERSION-py3-none-any.whl                             (pip, offline)
#   kavrix-VERSION.tgz                                          (npm pack)
#
#   scripts/package.sh [OUT_DIR]
#
# A release build without debug info in build-package (KAVRIX_PACKAGE_BUILD
# names another folder); KAVRIX_PACKAGE_FROM=BUILD_DIR packs an existing,
# already built tree instead, of any build type and prefix: the packages
# install into /usr all the same (the tests pack their own tree so).
# KAVRIX_PACKAGE_ONLY=deb, wheel or npm makes only those pieces (a comma
# list).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/out/packages}" && cd "${1:-$root/out/packages}" && pwd)
only=${KAVRIX_PACKAGE_ONLY:-deb,wheel,npm}
wants() { [[ ",$only," == *",$1,"* ]]; }

if wants deb; then
  if [ -n "${KAVRIX_PACKAGE_FROM:-}" ]; then
    build=$(cd "$KAVRIX_PACKAGE_FROM" && pwd)
  else
    build=${KAVRIX_PACKAGE_BUILD:-$root/build-package}
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DKAVRIX_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)"
    rm -rf "$build/_CPack_Packages"
  fi
  # CPack stages the packages under -B, and writes into the tree only its
  # install manifests; its preinstall step builds what is out of date in the
  # tree, nothing in a built one.
  rm -f "$out"/*.deb
  (cd "$build" && cpack -G DEB -B "$out/.cpack" >"$out/.cpack.log") ||
    { cat "$out/.cpack.log" >&2; exit 1; }
  mv "$out"/.cpack/*.deb "$out/"
  rm -rf "$out/.cpack" "$out/.cpack.log"
fi

if wants wheel; then
  rm -f "$out"/kavrix-*.whl
  # Debian's python3 with its own setuptools: nothing is fetched.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp -r "$root/bindings/python/." "$scratch/"
  cp "$root/LICENSE" "$scratch/"
  /usr/bin/python3 -m pip wheel --quiet --no-deps --no-build-isolation --no-index \
    -w "$out" "$scratch"
fi

if wants npm; then
  rm -f "$out"/kavrix-*.tgz
  (cd "$root/bindings/node" && npm pack --silent --pack-destination "$out" >/dev/null)
fi

ls -l "$out"
