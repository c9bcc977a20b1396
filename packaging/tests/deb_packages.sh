#!/usr/bin/env bash
# Packs the built tree BUILD_DIR into the four Debian packages with
# scripts/package.sh (CPack; nothing is compiled in a built tree), installs
# them with `apt-get install ./*.deb` into a private root, uses them there as
# a user would (the program, a consumer built with pkg-config and one with
# find_package, `import kavrix` of python3-kavrix with /usr/bin/python3, the
# Python and Node bindings of the tree finding the library on the system
# path), then removes them, purges them (dpkg -P: apt no longer knows
# packages installed from files once they are removed) and checks that
# nothing of them is left.
# While the root has them installed, and again at the end, it checks that
# this machine itself is as it was before: the packages' states, their files
# and the loader's cache. Runs lintian on the packages when it is installed:
# its warnings are printed, an error fails the test.
#
#   deb_packages.sh SOURCE_DIR BUILD_DIR WORK_DIR [NODE_MODULES_DIR]
#
# NODE_MODULES_DIR, a folder with koffi in it, adds the same check of the
# Node binding as of the Python one.
#
# The private root lives in mount, PID, network and IPC namespaces of its
# own: an overlay whose lower layer is / and whose upper layer is
# WORK_DIR/root/upper, with a new /proc and /tmp, /dev and /sys of this
# machine, and SOURCE_DIR and NODE_MODULES_DIR (read-only) and WORK_DIR
# mounted in. Whatever apt, dpkg and the checks write anywhere else (the
# dpkg database and its lock, /usr, the loader's cache) lands in the upper
# layer; the mounts, and every process started in there, end with the
# namespaces.
#
# Exits 77 (skipped) with the reason where it cannot run: no dpkg or
# apt-get, not root, no namespaces or overlay mounts here, or other packages
# that apt would have to fetch.
set -euo pipefail
packages=(libkavrix1 libkavrix-dev kavrix python3-kavrix)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# The script runs in stages: on this machine (no stage argument), in the
# new namespaces around the chroot (--setup-root), and in the root
# (--install-in-root, then --purge-in-root).
stage=main
case ${1:-} in --setup-root | --install-in-root | --purge-in-root) stage=${1#--}; shift ;; esac
source_dir=$(cd "$1" && pwd)
build_dir=$2
work=$3
node_modules=${4:-}
self="$source_dir/packaging/tests/deb_packages.sh"
root="$work/root"
multiarch_libdir() {
  echo "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
}

# What this machine has of the packages: their states in dpkg's database,
# the libkavrix entries in the loader's cache, and every file and folder
# of theirs that exists, with its inode, size and change time.
machine_state() {
  local p f
  for p in "${packages[@]}"; do
    echo "$p: $(dpkg-query -W -f='${db:Status-Status} ${Version}' "$p" 2>/dev/null || echo unknown)"
  done
  ldconfig -p | grep -F libkavrix || true
  while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then echo "$f: $(stat -c '%i %s %Z' "$f")"; fi
  done < <(sort -u "$work/files" "$work/folders")
}

# Fails unless this machine is as it was before the root was made.
check_machine() {  # WHEN
  local now
  now=$(machine_state)
  [ "$now" != "$(cat "$work/machine.before")" ] || return 0
  # dpkg in the root writes the root's log; lines in this machine's log come
  # from a dpkg run outside it.
  fail "this machine changed $1: $(diff "$work/machine.before" <(echo "$now") || true)
this machine's dpkg log meanwhile: $(tail -c +"$(($(cat "$work/dpkg-log.size") + 1))" /var/log/dpkg.log 2>/dev/null | grep -F kavrix | tail -5)"
}

setup_root() {
  local merged="$root/merged"
  mount -t overlay kavrix-deb-root \
    -o "lowerdir=/,upperdir=$root/upper,workdir=$root/overlay-work" "$merged" 2>"$root/mount.log" ||
    skip "an overlay of / cannot be mounted here: $(cat "$root/mount.log")"
  # An overlay does not show the mounts of its lower layer.
  mount -t proc proc "$merged/proc"
  mount --rbind /dev "$merged/dev"
  mount --rbind /sys "$merged/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$merged/tmp"
  # The folders the checks read, then the one they write (it may lie inside
  # the others).
  local dir
  for dir in "$source_dir" ${node_modules:+"$node_modules"}; do
    mkdir -p "$merged$dir"
    mount --bind "$dir" "$merged$dir"
    mount -o remount,bind,ro "$merged$dir"
  done
  mkdir -p "$merged$work"
  mount --bind "$work" "$merged$work"
  local args=("$source_dir" "$build_dir" "$work" "$node_modules")
  chroot "$merged" /bin/bash "$self" --install-in-root "${args[@]}" || exit
  # Here / is this machine's: while the root has the packages, it has
  # nothing more of them than before.
  check_machine "while the private root had the packages installed"
  exec chroot "$merged" /bin/bash "$self" --purge-in-root "${args[@]}"
}

# For both stages in the root: a user's environment, where nothing points
# at the build tree or another prefix; dpkg need not sync what it writes to
# a root that is thrown away.
in_root_environment() {
  unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH KAVRIX_LIBRARY
  apt_options=(-y --no-install-recommends -o DPkg::Options::=--force-unsafe-io)
  libdir=$(multiarch_libdir)
}

install_in_root() {
  in_root_environment
  local p f status

  # The root is a copy of this machine: whatever of the packages this
  # machine has is taken out of the copy first, and another libkavrix.so.1
  # on the loader's path too, so that the installation starts from nothing.
  local present=()
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    if [ -n "$status" ] && [ "$status" != not-installed ]; then
      echo "this machine has $p ($status): purged in the private root first"
      present+=("$p")
    fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    dpkg --purge "${present[@]}" >"$work/clear.log" 2>&1 ||
      fail "purging ${present[*]} in the root: $(cat "$work/clear.log")"
  fi
  while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      echo "this machine has $f: removed in the private root first"
      rm -f "$f"
    fi
  done <"$work/files"
  for f in $(ldconfig -p | sed -n 's/^[[:space:]]*libkavrix\.so\.1 (.*) => //p'); do
    echo "this machine has $f on the loader's path: removed in the private root first"
    rm -f "$f"
  done
  ldconfig
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is in the root before the installation: $status"
  done
  while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "$f exists in the root before the installation"; fi
  done <"$work/files"
  if ldconfig -p | grep -qF libkavrix; then fail "the root's loader cache lists libkavrix before the installation"; fi

  # apt may add nothing but these four (anything else would be fetched).
  # man-db's trigger, which rebuilds the root's index of man pages and takes
  # most of the time of an installation and of the purge, is turned off (man
  # finds a page without the index).
  rm -f /var/lib/man-db/auto-update
  local debs=("$work"/debs/*.deb) simulated others
  simulated=$(apt-get install -s "${apt_options[@]}" "${debs[@]}" 2>&1) ||
    fail "apt-get cannot install the packages: $simulated"
  others=$(echo "$simulated" | awk '/^Inst /{print $2}' | grep -vxE 'libkavrix1|libkavrix-dev|kavrix|python3-kavrix' || true)
  [ -z "$others" ] || skip "apt would also install: $(echo "$others" | tr '\n' ' ')"

  DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}" \
    >"$work/install.log" 2>&1 || fail "apt-get install failed: $(cat "$work/install.log")"
  for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p not installed"
  done

  local cached
  # (With a merged /usr the cache names /lib/..., the same file.)
  cached=$(ldconfig -p | sed -n 's/^[[:space:]]*libkavrix\.so\.1 (.*) => //p' | head -1)
  [ -n "$cached" ] && [ "$(realpath "$cached")" = "$(realpath "$libdir/libkavrix.so.1")" ] ||
    fail "libkavrix.so.1 is not in the loader's cache: $(ldconfig -p | grep kavrix)"

  # The program: no run path of its own; probe and shot map no FFmpeg
  # library; a recording loads the module from the package.
  if readelf -d /usr/bin/kavrix | grep -qE 'RPATH|RUNPATH'; then fail "/usr/bin/kavrix has a run path"; fi
  [ "$(/usr/bin/kavrix --version)" = "kavrix 1.0.0" ] || fail "kavrix --version"
  export DISPLAY=:4093
  local command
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
  if command -v man >/dev/null; then
    [ "$(man -w kavrix)" = /usr/share/man/man1/kavrix.1.gz ] || fail "man does not find kavrix(1)"
  fi

  # pkg-config names the plain system folders, which it leaves out.
  local consumer=$source_dir/packaging/consumer out loaded
  [ "$(pkg-config --variable=includedir kavrix)" = /usr/include ] &&
    [ "$(pkg-config --variable=libdir kavrix)" = "$libdir" ] ||
    fail "kavrix.pc does not name /usr/include and $libdir: $(cat "$libdir/pkgconfig/kavrix.pc")"
  out=$(pkg-config --cflags --libs kavrix | sed 's/ *$//')
  [ "$out" = -lkavrix ] || fail "pkg-config --cflags --libs kavrix printed '$out'"

  # A consumer built with pkg-config, and one with find_package, no paths
  # given.
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror "$consumer/consumer.c" -o "$work/pc-consumer" \
    $(pkg-config --cflags --libs kavrix) || fail "pkg-config consumer does not build"
  out=$("$work/pc-consumer" "$work/out") || fail "pkg-config consumer failed"
  case "$out" in "kavrix 1.0.0 ok {\"ok\":true,"*) ;; *) fail "pkg-config consumer printed: $out" ;; esac
  loaded=$(ldd "$work/pc-consumer" | sed -n 's/^[[:space:]]*libkavrix\.so\.1 => \(.*\) (0x.*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libkavrix.so.1")" ] ||
    fail "pkg-config consumer does not load $libdir/libkavrix.so.1"
  cmake -S "$consumer" -B "$work/cmake-consumer" >"$work/cmake-consumer.log" 2>&1 &&
    cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 ||
    fail "find_package(kavrix) consumer: $(tail -20 "$work/cmake-consumer.log")"
  "$work/cmake-consumer/consumer" "$work/out" >/dev/null || fail "find_package(kavrix) consumer failed"

  # python3-kavrix: Debian's python3 imports it as it is, and it loads
  # libkavrix1's library.
  out=$(cd "$work" && /usr/bin/python3 -c '
import sys, kavrix
report = kavrix.screenshot(sys.argv[1], region=(0, 0, 16, 8), test_pattern=True)
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libkavrix.so" in line]
print(kavrix.__file__, report["ok"], sorted(set(maps)))' "$work/out/installed.png") ||
    fail "python3-kavrix does not import or find the library: $out"
  [ "$out" = "/usr/lib/python3/dist-packages/kavrix.py True ['$(realpath "$libdir/libkavrix.so.1")']" ] ||
    fail "python3-kavrix printed: $out"

  # The bindings of the tree find the installed library by themselves.
  out=$(cd "$work" && PYTHONPATH="$source_dir/bindings/python" /usr/bin/python3 -c '
import sys, kavrix
print(kavrix.screenshot(sys.argv[1], region=(0, 0, 16, 8), test_pattern=True)["ok"])' "$work/out/py.png") ||
    fail "the Python binding does not find the installed library"
  [ "$out" = True ] || fail "Python binding printed: $out"
  if [ -n "$node_modules" ]; then
    out=$(cd "$work" && NODE_PATH="$node_modules" node -e '
      const kavrix = require(process.argv[1]);
      console.log(kavrix.screenshot(process.argv[2], { region: [0, 0, 16, 8], testPattern: true }).ok);
    ' "$source_dir/bindings/node" "$work/out/node.png") ||
      fail "the Node binding does not find the installed library"
    [ "$out" = true ] || fail "Node binding printed: $out"
  fi
  echo "private root: installed and used"
}

purge_in_root() {
  in_root_environment
  local p f d status out
  # Removed first, as a user may: the files go, and then dpkg -P purges what
  # is left (apt-get purge of the names then fails: apt knew the packages only
  # from their files).
  DEBIAN_FRONTEND=noninteractive apt-get remove "${apt_options[@]}" "${packages[@]}" \
    >"$work/remove.log" 2>&1 || fail "apt-get remove failed: $(cat "$work/remove.log")"
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    case $status in "" | not-installed | config-files) ;; *) fail "$p is left as $status after apt-get remove" ;; esac
  done
  if /usr/bin/python3 -c 'import kavrix' 2>/dev/null; then fail "kavrix imports after apt-get remove"; fi
  dpkg -P "${packages[@]}" >"$work/purge.log" 2>&1 ||
    fail "dpkg -P after apt-get remove failed: $(cat "$work/purge.log")"
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is left as: $status"
  done
  while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is left after purging"; fi
  done <"$work/files"
  while read -r d; do
    [ ! -e "$d" ] || fail "$d is left after purging"
  done <"$work/folders"
  if ldconfig -p | grep -qF libkavrix; then fail "the loader's cache still lists libkavrix"; fi
  echo "private root: purged"

  # Then the tree installed into /usr/local as root, without packages (the
  # library, its module and the Python module: the install scripts of
  # packaging/, which write nothing into the read-only tree): the install
  # updates the loader's cache itself, so that Debian's python3 imports the
  # module and loads the library at once.
  local component
  for component in runtime python; do
    cmake -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_COMPONENT=$component \
      -P "$build_dir/packaging/cmake_install.cmake" >"$work/local-install.log" 2>&1 ||
      fail "installing $component into /usr/local: $(cat "$work/local-install.log")"
  done
  local local_lib
  local_lib=$(ldconfig -p | sed -n 's/^[[:space:]]*libkavrix\.so\.1 (.*) => //p' | head -1)
  [ -n "$local_lib" ] && [ "$(realpath "$local_lib")" = "$(realpath "/usr/local/${libdir#/usr/}/libkavrix.so.1")" ] ||
    fail "the install into /usr/local left the loader's cache without it: $(ldconfig -p | grep kavrix)"
  out=$(cd "$work" && /usr/bin/python3 -c '
import sys, kavrix
print(kavrix.__file__, kavrix.screenshot(sys.argv[1], region=(0, 0, 8, 8), test_pattern=True)["ok"])' \
    "$work/out/local.png") || fail "kavrix from /usr/local does not import or load: $out"
  case $out in "/usr/local/lib/python3."*"/dist-packages/kavrix.py True") ;;
    *) fail "kavrix from /usr/local printed: $out" ;; esac
  echo "private root: installed into /usr/local and used"
}

case $stage in
  setup-root) setup_root; exit ;;
  install-in-root) install_in_root; exit ;;
  purge-in-root) purge_in_root; exit ;;
esac

for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is missing: not a Debian system"
done
[ "$(id -u)" -eq 0 ] || skip "a private root (namespaces, overlay mount, chroot) needs root"
for tool in unshare chroot mount; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
unshare --mount --pid --fork --net --ipc true 2>/dev/null ||
  skip "cannot make mount, PID, network and IPC namespaces here"
# The Node check runs wherever it can run here, and then must pass in the root.
if [ -n "$node_modules" ] && { [ ! -d "$node_modules/koffi" ] || ! command -v node >/dev/null; }; then
  node_modules=
fi
[ -z "$node_modules" ] || node_modules=$(cd "$node_modules" && pwd)
build_dir=$(cd "$build_dir" && pwd)

rm -rf "$work"
mkdir -p "$work/out" "$root/upper" "$root/overlay-work" "$root/merged"
work=$(cd "$work" && pwd)
root="$work/root"
KAVRIX_PACKAGE_FROM="$build_dir" KAVRIX_PACKAGE_ONLY=deb \
  "$source_dir/scripts/package.sh" "$work/debs" >"$work/package.log" 2>&1 ||
  fail "scripts/package.sh failed: $(tail -30 "$work/package.log")"
debs=("$work"/debs/*.deb)
[ ${#debs[@]} -eq 4 ] || fail "expected four packages, got: ${debs[*]}"

# Every file the packages place, all under /usr whatever prefix the tree was
# configured for; and the folders that are theirs alone.
: >"$work/files"
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '/$' >>"$work/files"
done
if outside=$(grep -v '^/usr/' "$work/files"); then fail "files outside /usr: $outside"; fi
libdir=$(multiarch_libdir)
printf '%s\n' /usr/share/doc/libkavrix1 /usr/share/doc/libkavrix-dev /usr/share/doc/kavrix \
  /usr/share/doc/python3-kavrix \
  "$libdir/cmake/kavrix" /usr/include/kavrix.h >"$work/folders"

if command -v lintian >/dev/null; then
  # Two warnings stay: the changelog closes no Debian bug, and CPack's own
  # postinst and postrm run ldconfig beside libkavrix1's ldconfig trigger.
  echo "lintian:"
  lintian_status=0
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 ||
    lintian_status=$?
  grep -v 'root privileges' "$work/lintian.log" || true
  [ "$lintian_status" -eq 0 ] || fail "lintian reports errors in the packages (status $lintian_status)"
else
  echo "lintian not installed: not run"
fi

machine_state >"$work/machine.before"
stat -c %s /var/log/dpkg.log >"$work/dpkg-log.size" 2>/dev/null || echo 0 >"$work/dpkg-log.size"
# --kill-child: when unshare ends, so does the root's first process, and
# with it everything in the PID namespace.
unshare --mount --propagation private --pid --fork --kill-child --net --ipc \
  bash "$self" --setup-root "$source_dir" "$build_dir" "$work" "$node_modules" &
namespaces=$!
trap 'kill "$namespaces" 2>/dev/null || true' EXIT
trap 'exit 1' INT TERM
status=0
wait "$namespaces" || status=$?
trap - EXIT INT TERM

# This machine is as it was, whatever happened in the root.
check_machine "after the test"
[ "$status" -eq 0 ] || exit "$status"
echo "this machine, before, during and after:"
sed 's/^/  /' "$work/machine.before"
du -b "${debs[@]}" | sed "s|$work/debs/||"
echo "deb_packages: ok"
