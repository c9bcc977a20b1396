'use strict';
// X servers for the tests: a check that none answers where the library looks
// by default, and private Xvfb servers on display numbers from 20 up. Also a
// small reader for the PNG files the library writes. Inside the tests' own
// displays (KAVRIX_TEST_PRIVATE_DISPLAYS=1: namespaces where no other
// program's X server is seen, and that end the servers with the tests) the
// servers take no lock files, which live in the shared /tmp.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const zlib = require('node:zlib');
const koffi = require('koffi');

let xlib = null;
const privateDisplays = process.env.KAVRIX_TEST_PRIVATE_DISPLAYS === '1';

// Clears DISPLAY, then returns the first of ":99" and ":0" on which an X server
// answers (the names the library tries after DISPLAY), or null.
function xServerThatAnswers() {
  delete process.env.DISPLAY;
  if (!xlib) {
    const lib = koffi.load('libX11.so.6');
    xlib = {
      open: lib.func('void *XOpenDisplay(const char *name)'),
      close: lib.func('int XCloseDisplay(void *display)'),
    };
  }
  for (const name of [':99', ':0']) {
    const d = xlib.open(name);
    if (d) {
      xlib.close(d);
      return name;
    }
  }
  return null;
}

const headlessRefusal = (name) =>
  `an X server answers on ${name}; these tests need a machine where no X server is ` +
  'reachable (DISPLAY unset, nothing on :99 or :0)';

function startOn(number, screens) {
  return new Promise((resolve) => {
    const args = [`:${number}`, '-displayfd', '3', '-nolisten', 'tcp'];
    if (privateDisplays) args.push('-nolock');
    screens.forEach(([w, h], i) => args.push('-screen', String(i), `${w}x${h}x24`));
    const proc = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let answer = '';
    const timer = setTimeout(() => finish(false), 30000);
    function finish(ok) {
      clearTimeout(timer);
      proc.stdio[3].destroy();
      if (!ok) proc.kill('SIGKILL');
      resolve(ok ? proc : null);
    }
    proc.stdio[3].on('data', (chunk) => {
      answer += chunk.toString();
      if (answer.endsWith('\n')) finish(answer.trim() === String(number));
    });
    proc.on('exit', () => finish(false));  // the number was taken meanwhile
    proc.on('error', () => finish(false));
  });
}

// Starts Xvfb with the given screens ([[w, h], ...]); resolves to
// { name: ':N', stop() }.
async function startXvfb(screens = [[640, 480]]) {
  for (let n = 20; n < 120; n++) {
    if (!privateDisplays && fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const proc = await startOn(n, screens);
    if (proc) {
      proc.removeAllListeners('exit');
      return {
        name: `:${n}`,
        stop: () => new Promise((resolve) => {
          proc.once('exit', resolve);
          proc.kill('SIGTERM');
        }),
      };
    }
  }
  throw new Error('no Xvfb server could be started');
}

// { width, height, rows } of an 8-bit RGBA PNG whose rows all use filter 0.
function readPng(path) {
  const data = fs.readFileSync(path);
  if (!data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    throw new Error('no PNG signature');
  }
  let pos = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const tag = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (tag === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[9] !== 6) throw new Error('not 8-bit RGBA');
    } else if (tag === 'IDAT') {
      idat.push(body);
    } else if (tag === 'IEND') {
      break;
    }
    pos += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4 + 1;
  const rows = [];
  for (let y = 0; y < height; y++) {
    if (raw[y * stride] !== 0) throw new Error(`row ${y} uses a filter`);
    rows.push(raw.subarray(y * stride + 1, (y + 1) * stride));
  }
  return { width, height, rows };
}

module.exports = { xServerThatAnswers, headlessRefusal, startXvfb, readPng };
