'use strict';
// Where the binding finds the library: a path given to load(),
// KAVRIX_LIBRARY, the build tree two directories above index.js, then the
// system's search. Each case runs in a fresh node, on a copy of index.js.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BUILT = process.env.KAVRIX_LIBRARY;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-node-load-'));
const checkout = path.join(tmp, 'checkout', 'bindings', 'node');
const alone = path.join(tmp, 'alone');
const treeLibrary = path.join(tmp, 'checkout', 'build', 'libkavrix.so.1');
const NOWHERE = '/nonexistent/libkavrix.so';

if (BUILT) {
  fs.mkdirSync(checkout, { recursive: true });
  fs.mkdirSync(path.dirname(treeLibrary));
  fs.mkdirSync(alone);
  fs.symlinkSync(BUILT, treeLibrary);
  for (const dir of [checkout, alone]) fs.copyFileSync(path.join(__dirname, '..', 'index.js'), path.join(dir, 'index.js'));
}

function node(dir, code, env) {
  const base = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !['KAVRIX_LIBRARY', 'LD_LIBRARY_PATH', 'DISPLAY'].includes(k)));
  const koffiDir = path.dirname(path.dirname(require.resolve('koffi')));
  return spawnSync(process.execPath, ['-e', `const kavrix = require(${JSON.stringify(dir)});\n${code}`],
    { env: { ...base, NODE_PATH: koffiDir, ...env }, encoding: 'utf8', timeout: 60000 });
}

const LOADED = (arg) => `console.log(kavrix.load(${arg}), kavrix.version())`;

test('search order', { skip: !BUILT && 'KAVRIX_LIBRARY names no built library' }, () => {
  const cases = [
    [checkout, JSON.stringify(BUILT), { KAVRIX_LIBRARY: NOWHERE }, BUILT],
    [checkout, '', { KAVRIX_LIBRARY: BUILT }, BUILT],
    [checkout, '', { LD_LIBRARY_PATH: path.dirname(BUILT) }, treeLibrary],
    [alone, '', { LD_LIBRARY_PATH: path.dirname(BUILT) }, 'libkavrix.so.1'],
  ];
  for (const [dir, arg, env, loaded] of cases) {
    const out = node(dir, LOADED(arg), env);
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(out.stdout.split(/\s+/).filter(Boolean), [loaded, '1.0.0'], JSON.stringify(env));
  }
  const wrong = node(checkout, 'kavrix.probe()', { KAVRIX_LIBRARY: NOWHERE });
  assert.notEqual(wrong.status, 0);
  assert.match(wrong.stderr, /cannot load libkavrix from '\/nonexistent\/libkavrix.so' \(KAVRIX_LIBRARY\)/);
});
