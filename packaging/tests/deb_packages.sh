#!/usr/bin/env bash
# Builds the three Debian packages with scripts/package.sh, installs them on
# this machine with `apt-get install ./*.deb`, uses them as a user would (the
# program, a consumer built with pkg-config and one with find_package, the
# Python binding finding the library on the system path), then purges them
# and checks that nothing of them is left. Runs lintian on them when it is
# installed (its findings are printed, they do not fail the test).
#
#   deb_packages.sh SOURCE_DIR WORK_DIR [NODE_MODULES_DIR]
#
# NODE_MODULES_DIR, a folder with koffi in it, adds the same check of the
# Node binding as of the Python one.
#
# Exits 77 (skipped) with the reason where it cannot run without disturbing
# the machine: no dpkg or apt-get, not root, any of the packages already
# installed, a libkavrix.so.1 already on the loader's search path, a file of
# the packages already present, or other packages that apt would have to
# install. Whatever happens after the installation, the packages are purged
# on the way out.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$2
node_modules=${3:-}
packages=(libkavrix1 libkavrix-dev kavrix)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is missing: not a Debian system"
done
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for p in "${packages[@]}"; do
  if [ -n "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -v '^not-installed$')" ]; then
    skip "$p is already on this machine (left alone)"
  fi
done
if existing=$(ldconfig -p | grep -F 'libkavrix.so.1 ' ); then
  skip "a libkavrix.so.1 is already on the search path: $existing"
fi

rm -rf "$work"
mkdir -p "$work/out"
KAVRIX_PACKAGE_BUILD="$work/build" KAVRIX_PACKAGE_ONLY=deb \
  "$source_dir/scripts/package.sh" "$work/debs" >"$work/package.log" 2>&1 ||
  fail "scripts/package.sh failed: $(tail -30 "$work/package.log")"
debs=("$work"/debs/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"

# Every file the packages would place: none may exist yet.
: >"$work/files"
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '/$' >>"$work/files"
done
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && skip "$f already exists and is not from these packages"
done <"$work/files"

# apt may add nothing but these three.
apt_options=(-y --no-install-recommends -o DPkg::Lock::Timeout=120)
simulated=$(apt-get install -s "${apt_options[@]}" "${debs[@]}" 2>&1) ||
  fail "apt-get cannot install the packages: $simulated"
others=$(echo "$simulated" | awk '/^Inst /{print $2}' | grep -vxE 'libkavrix1|libkavrix-dev|kavrix' || true)
[ -z "$others" ] || skip "apt would also install: $(echo "$others" | tr '\n' ' ')"

if command -v lintian >/dev/null; then
  echo "lintian:"
  lintian --no-tag-display-limit "${debs[@]}" || true
else
  echo "lintian not installed: not run"
fi

installed=0
purge() {
  if [ "$installed" -eq 1 ]; then
    apt-get purge "${apt_options[@]}" "${packages[@]}" >"$work/purge.log" 2>&1 ||
      echo "purging failed: $(cat "$work/purge.log")" >&2
    installed=0
  fi
}
trap purge EXIT
trap 'exit 1' INT TERM

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}" \
  >"$work/install.log" 2>&1 || fail "apt-get install failed: $(cat "$work/install.log")"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p not installed"
done

libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
# (With a merged /usr the cache names /lib/..., the same file.)
cached=$(ldconfig -p | sed -n 's/^[[:space:]]*libkavrix\.so\.1 (.*) => //p' | head -1)
[ -n "$cached" ] && [ "$(realpath "$cached")" = "$(realpath "$libdir/libkavrix.so.1")" ] ||
  fail "libkavrix.so.1 is not in the loader's cache: $(ldconfig -p | grep kavrix)"

# The program: no run path of its own; probe and shot map no FFmpeg library;
# a recording loads the module from the package.
if readelf -d /usr/bin/kavrix | grep -qE 'RPATH|RUNPATH'; then fail "/usr/bin/kavrix has a run path"; fi
[ "$(/usr/bin/kavrix --version)" = "kavrix 1.0.0" ] || fail "kavrix --version"
export DISPLAY=:4093
for command in probe "shot $work/out/shot.png --test-pattern"; do
  # shellcheck disable=SC2086
  LD_DEBUG=files /usr/bin/kavrix $command >"$work/out/run.log" 2>"$work/out/ld.log" ||
    fail "kavrix $command: $(cat "$work/out/run.log" "$work/out/ld.log" | tail -5)"
  if grep -E 'file=lib(avcodec|avformat|avutil|swscale)' "$work/out/ld.log"; then
    fail "kavrix $command loaded FFmpeg"
  fi
done
[ -s "$work/out/shot.png" ] || fail "kavrix shot wrote nothing"
/usr/bin/kavrix record "$work/out/clip.mp4" --test-pattern --duration 0.5 --region 0,0,64,64 >"$work/out/record.log" 2>&1 ||
  fail "kavrix record: $(cat "$work/out/record.log")"
[ -s "$work/out/clip.mp4" ] || fail "kavrix record wrote nothing"

# A consumer built with pkg-config, and one with find_package, no paths given.
consumer=$source_dir/packaging/consumer
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$consumer/consumer.c" -o "$work/pc-consumer" \
  $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs kavrix) || fail "pkg-config consumer does not build"
out=$("$work/pc-consumer" "$work/out") || fail "pkg-config consumer failed"
case "$out" in "kavrix 1.0.0 ok {\"ok\":true,"*) ;; *) fail "pkg-config consumer printed: $out" ;; esac
loaded=$(ldd "$work/pc-consumer" | sed -n 's/^[[:space:]]*libkavrix\.so\.1 => \(.*\) (0x.*/\1/p')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libkavrix.so.1")" ] ||
  fail "pkg-config consumer does not load $libdir/libkavrix.so.1"
cmake -S "$consumer" -B "$work/cmake-consumer" >"$work/cmake-consumer.log" 2>&1 &&
  cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 ||
  fail "find_package(kavrix) consumer: $(tail -20 "$work/cmake-consumer.log")"
"$work/cmake-consumer/consumer" "$work/out" >/dev/null || fail "find_package(kavrix) consumer failed"

# The Python binding finds the installed library by itself.
out=$(cd "$work" && env -u KAVRIX_LIBRARY PYTHONPATH="$source_dir/bindings/python" /usr/bin/python3 -c '
import sys, kavrix
print(kavrix.screenshot(sys.argv[1], region=(0, 0, 16, 8))["ok"])' "$work/out/py.png") ||
  fail "the Python binding does not find the installed library"
[ "$out" = True ] || fail "Python binding printed: $out"
if [ -n "$node_modules" ] && [ -d "$node_modules/koffi" ] && command -v node >/dev/null; then
  out=$(cd "$work" && env -u KAVRIX_LIBRARY NODE_PATH="$node_modules" node -e '
    const kavrix = require(process.argv[1]);
    console.log(kavrix.screenshot(process.argv[2], { region: [0, 0, 16, 8] }).ok);
  ' "$source_dir/bindings/node" "$work/out/node.png") ||
    fail "the Node binding does not find the installed library"
  [ "$out" = true ] || fail "Node binding printed: $out"
fi

purge
trap - EXIT
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is left as: $status"
done
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is left after purging"; fi
done <"$work/files"
for d in /usr/share/doc/libkavrix1 /usr/share/doc/libkavrix-dev /usr/share/doc/kavrix \
         "$libdir/cmake/kavrix" /usr/include/kavrix.h; do
  [ ! -e "$d" ] || fail "$d is left after purging"
done
if ldconfig -p | grep -qF libkavrix; then fail "the loader's cache still lists libkavrix"; fi
du -b "${debs[@]}" | sed "s|$work/debs/||"
echo "deb_packages: ok"
