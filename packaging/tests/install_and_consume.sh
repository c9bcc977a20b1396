#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, moves the installed tree
# elsewhere (nothing in it may point back to where it was installed), then
# builds a consumer against it with find_package(kavrix) and with pkg-config
# and runs both, and runs the installed program.
#
#   install_and_consume.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1
consumer=$2
work=$3
source_header="$consumer/../../include/kavrix.h"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The directory from which BINARY (run with the given environment) loads
# libkavrix.so.1, with links resolved.
kavrix_dir_of() {  # BINARY [ENV...]
  local binary=$1
  shift
  local found
  found=$(env "$@" ldd "$binary" | sed -n 's/^[[:space:]]*libkavrix\.so\.1 => \(.*\) (0x.*/\1/p')
  [ -n "$found" ] && realpath "$(dirname "$found")"
}

rm -rf "$work"
mkdir -p "$work/out"
cmake --install "$build" --prefix "$work/installed" --strip >"$work/install.log"
mv "$work/installed" "$work/prefix"
prefix="$work/prefix"

pc=$(find "$prefix" -name kavrix.pc)
[ -n "$pc" ] || fail "kavrix.pc not installed"
libdir=$(dirname "$(dirname "$pc")")

# The library with its SONAME link and development link.
[ -f "$libdir/libkavrix.so.1.0.0" ] && [ ! -L "$libdir/libkavrix.so.1.0.0" ] ||
  fail "libkavrix.so.1.0.0 missing in $libdir"
[ "$(readlink "$libdir/libkavrix.so.1")" = libkavrix.so.1.0.0 ] || fail "libkavrix.so.1 link"
[ "$(readlink "$libdir/libkavrix.so")" = libkavrix.so.1 ] || fail "libkavrix.so link"
readelf -d "$libdir/libkavrix.so.1.0.0" | grep -q 'SONAME.*\[libkavrix\.so\.1\]' ||
  fail "SONAME is not libkavrix.so.1"
# The recording module beside the library, the Python module, and --strip
# took the debug information out of every binary.
[ -f "$libdir/libkavrix-record.so.1.0.0" ] || fail "recording module missing in $libdir"
[ -n "$(find "$prefix/lib" -path '*-packages/kavrix.py')" ] || fail "Python module not installed"
for binary in "$libdir/libkavrix.so.1.0.0" "$libdir/libkavrix-record.so.1.0.0" "$prefix/bin/kavrix"; do
  if readelf -S "$binary" | grep -qE '\.debug_|\.symtab'; then fail "$binary is not stripped"; fi
done

cmp -s "$prefix/include/kavrix.h" "$source_header" || fail "installed kavrix.h differs"
gzip -dc "$prefix/share/man/man1/kavrix.1.gz" | cmp -s - "$consumer/../../cli/kavrix.1" ||
  fail "man page not installed"
[ -f "$libdir/cmake/kavrix/kavrixConfig.cmake" ] || fail "CMake package not installed"
[ -f "$libdir/cmake/kavrix/kavrixConfigVersion.cmake" ] || fail "CMake package version missing"

# The program runs from the moved tree without help and uses its library.
unset LD_LIBRARY_PATH
[ "$("$prefix/bin/kavrix" --version)" = "kavrix 1.0.0" ] || fail "installed kavrix --version"
[ "$(kavrix_dir_of "$prefix/bin/kavrix")" = "$(realpath "$libdir")" ] ||
  fail "installed kavrix does not load $libdir/libkavrix.so.1"
# A recording loads the module from beside the moved library.
DISPLAY=:4093 "$prefix/bin/kavrix" record "$work/out/clip.mp4" --test-pattern --duration 0.3 \
  --region 0,0,64,64 >"$work/record.log" 2>&1 || fail "installed kavrix record: $(cat "$work/record.log")"
[ -s "$work/out/clip.mp4" ] || fail "installed kavrix record wrote nothing"

check_consumer() {  # NAME BINARY [ENV...]
  local name=$1 binary=$2
  shift 2
  local out
  out=$(env "$@" "$binary" "$work/out") || fail "$name consumer failed"
  case "$out" in
    "kavrix 1.0.0 ok {\"ok\":true,"*) ;;
    *) fail "$name consumer printed: $out" ;;
  esac
  [ "$(kavrix_dir_of "$binary" "$@")" = "$(realpath "$libdir")" ] ||
    fail "$name consumer does not load the installed library"
}

# find_package(kavrix) with kavrix::kavrix.
cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cmake-consumer.log" ||
  fail "find_package(kavrix) consumer does not configure: $(cat "$work/cmake-consumer.log")"
cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" ||
  fail "find_package(kavrix) consumer does not build: $(cat "$work/cmake-consumer.log")"
check_consumer find_package "$work/cmake-consumer/consumer"

# A version beyond the installed major one is refused.
mkdir -p "$work/too-new"
cat >"$work/too-new/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(too_new LANGUAGES C)
find_package(kavrix 2.0 REQUIRED)
CMAKE
if cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/too-new.log" 2>&1; then
  fail "find_package(kavrix 2.0) accepted version 1.0.0"
fi

# pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion kavrix)" = 1.0.0 ] || fail "pkg-config --modversion"
grep -q '^prefix=${pcfiledir}/' "$libdir/pkgconfig/kavrix.pc" ||
  fail "kavrix.pc under another prefix does not go by its own place: $(head -1 "$libdir/pkgconfig/kavrix.pc")"
pkg_include=$(pkg-config --variable=includedir kavrix)
[ "$(cd "$pkg_include" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
  fail "pkg-config includedir $pkg_include is not $prefix/include"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$consumer/consumer.c" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs kavrix) || fail "pkg-config consumer does not build"
check_consumer pkg-config "$work/pc-consumer" LD_LIBRARY_PATH="$libdir"

# Into /usr/local through DESTDIR, a staging tree: kavrix.pc names the prefix
# as it is (pkg-config prints plain folders), the Python module goes where
# Debian's python3 reads /usr/local, and the loader's cache is left alone.
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr/local >"$work/staged.log" ||
  fail "install into DESTDIR: $(cat "$work/staged.log")"
staged_pc="$work/staged/usr/local/${libdir#"$prefix"/}/pkgconfig/kavrix.pc"
[ "$(sed -n 's/^prefix=//p' "$staged_pc")" = /usr/local ] ||
  fail "kavrix.pc for /usr/local: $(cat "$staged_pc")"
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ -f "$work/staged/usr/local/lib/python$python_version/dist-packages/kavrix.py" ] ||
  fail "kavrix.py not in /usr/local/lib/python$python_version/dist-packages: $(cd "$work/staged" && find . -name kavrix.py)"
if grep -q "loader's cache" "$work/staged.log"; then fail "an install into DESTDIR ran ldconfig"; fi

echo "install_and_consume: ok"
