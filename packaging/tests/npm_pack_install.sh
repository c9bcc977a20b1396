#!/usr/bin/env bash
# Packs the Node binding with `npm pack`, checks what the tarball holds, and
# installs it into a fresh folder as a user would (koffi from npm's cache
# when there), then takes a screenshot through the installed copy.
#
#   npm_pack_install.sh NODE_SOURCE_DIR LICENSE_FILE LIBRARY WORK_DIR
set -euo pipefail
source_dir=$(realpath "$1")
licence=$(realpath "$2")
library=$(realpath "$3")
work=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/app"
(cd "$source_dir" && npm pack --silent --pack-destination "$work" >/dev/null) ||
  fail "npm pack failed"
tarball=$(ls "$work"/kavrix-*.tgz)
[ "$(basename "$tarball")" = kavrix-1.0.0.tgz ] || fail "tarball is $tarball"

# Exactly the binding, its types, the README, the licence and package.json.
listing=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
[ "$listing" = "package/LICENSE package/README.md package/index.d.ts package/index.js package/package.json " ] ||
  fail "tarball holds: $listing"
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
cmp -s "$work/unpacked/package/LICENSE" "$licence" || fail "packed LICENSE differs from $licence"
node -e '
  const p = require(process.argv[1]);
  const problems = [];
  if (p.private) problems.push("private is set");
  if (!p.engines || !p.engines.node) problems.push("no engines.node");
  if (!Array.isArray(p.files)) problems.push("no files list");
  if (p.license !== "MIT") problems.push("license is " + p.license);
  if (!p.dependencies || !p.dependencies.koffi) problems.push("koffi is not a dependency");
  if (problems.length) { console.error(problems.join("; ")); process.exit(1); }
' "$work/unpacked/package/package.json" || fail "packed package.json"

# A fresh project that installs the tarball.
cd "$work/app"
echo '{ "name": "kavrix-consumer", "version": "0.0.0", "private": true }' >package.json
npm install --silent --no-audit --no-fund --prefer-offline "$tarball" >"$work/npm-install.log" 2>&1 ||
  fail "npm install of the tarball failed: $(cat "$work/npm-install.log")"
[ -f node_modules/kavrix/index.d.ts ] || fail "types not installed"

out=$(KAVRIX_LIBRARY="$library" DISPLAY=:4093 node -e '
  const path = require("path");
  const where = require.resolve("kavrix");
  if (!where.startsWith(path.join(process.cwd(), "node_modules", "kavrix") + path.sep)) {
    console.error("kavrix resolved to " + where);
    process.exit(1);
  }
  const kavrix = require("kavrix");
  const shot = kavrix.screenshot(process.argv[1], { region: [0, 0, 32, 16], testPattern: true });
  console.log(kavrix.version() + " " + JSON.stringify(shot));
' "$work/shot.png") || fail "screenshot through the installed package failed"
case "$out" in
  "1.0.0 {"*'"ok":true'*'"width":32,"height":16'*) ;;
  *) fail "installed package printed: $out" ;;
esac
[ -s "$work/shot.png" ] || fail "no screenshot written"
echo "npm_pack_install: ok"
