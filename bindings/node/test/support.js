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

// { width, height, rows } of an 8-bit RGBA or RGB PNG (rows given back as
// RGBA, alpha 255 for RGB) whose rows use filter 0 (none) or 2 (up), the ones
// the library writes.
function readPng(path) {
  const data = fs.readFileSync(path);
  if (!data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    throw new Error('no PNG signature');
  }
  let pos = 8;
  let width = 0;
  let height = 0;
  let bpp = 4;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const tag = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (tag === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || (body[9] !== 6 && body[9] !== 2)) throw new Error('not 8-bit RGBA or RGB');
      bpp = body[9] === 6 ? 4 : 3;
    } else if (tag === 'IDAT') {
      idat.push(body);
    } else if (tag === 'IEND') {
      break;
    }
    pos += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp + 1;
  const rows = [];
  let previous = Buffer.alloc(width * bpp);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * stride];
    const row = Buffer.from(raw.subarray(y * stride + 1, (y + 1) * stride));
    if (filter === 2) {
      for (let i = 0; i < row.length; i++) row[i] = (row[i] + previous[i]) & 0xff;
    } else if (filter !== 0) {
      throw new Error(`row ${y} uses filter ${filter}`);
    }
    previous = row;
    if (bpp === 4) {
      rows.push(row);
    } else {
      const rgba = Buffer.alloc(width * 4, 0xff);
      for (let x = 0; x < width; x++) row.copy(rgba, x * 4, x * 3, x * 3 + 3);
      rows.push(rgba);
    }
  }
  return { width, height, rows };
}

// A connection of the test's own that paints and makes windows; every call is
// synchronised with the server before it returns.
let painterLib = null;

class XPainter {
  constructor(name) {
    if (!painterLib) {
      const x = koffi.load('libX11.so.6');
      painterLib = {
        open: x.func('void *XOpenDisplay(const char *name)'),
        close: x.func('int XCloseDisplay(void *d)'),
        rootOf: x.func('unsigned long XRootWindow(void *d, int screen)'),
        sync: x.func('int XSync(void *d, int discard)'),
        createGC: x.func('void *XCreateGC(void *d, unsigned long drawable, unsigned long mask, void *values)'),
        freeGC: x.func('int XFreeGC(void *d, void *gc)'),
        setForeground: x.func('int XSetForeground(void *d, void *gc, unsigned long pixel)'),
        fill: x.func('int XFillRectangle(void *d, unsigned long drawable, void *gc, int x, int y, ' +
          'unsigned int w, unsigned int h)'),
        createWindow: x.func('unsigned long XCreateSimpleWindow(void *d, unsigned long parent, int x, int y, ' +
          'unsigned int w, unsigned int h, unsigned int border_width, unsigned long border, unsigned long background)'),
        internAtom: x.func('unsigned long XInternAtom(void *d, const char *name, int only_if_exists)'),
        changeProperty: x.func('int XChangeProperty(void *d, unsigned long w, unsigned long property, ' +
          'unsigned long type, int format, int mode, const uint8_t *data, int count)'),
        map: x.func('int XMapRaised(void *d, unsigned long w)'),
        resize: x.func('int XResizeWindow(void *d, unsigned long w, unsigned int width, unsigned int height)'),
        destroy: x.func('int XDestroyWindow(void *d, unsigned long w)'),
      };
    }
    this.x = painterLib;
    this.d = this.x.open(name);
    if (!this.d) throw new Error(`cannot connect to ${name}`);
  }

  close() { this.x.close(this.d); }

  root(screen = 0) { return this.x.rootOf(this.d, screen); }

  // Fills [x, y, w, h] of `drawable` (default the root of screen 0) with
  // `colour` (0xRRGGBB), or with colourAt(x, y) pixel by pixel in blocks of
  // `block` pixels.
  fill([x, y, w, h], colour, drawable = this.root(), block = 1) {
    const gc = this.x.createGC(this.d, drawable, 0, null);
    if (typeof colour === 'function') {
      for (let by = y; by < y + h; by += block) {
        for (let bx = x; bx < x + w; bx += block) {
          this.x.setForeground(this.d, gc, colour(bx, by));
          this.x.fill(this.d, drawable, gc, bx, by, Math.min(block, x + w - bx), Math.min(block, y + h - by));
        }
      }
    } else {
      this.x.setForeground(this.d, gc, colour);
      this.x.fill(this.d, drawable, gc, x, y, w, h);
    }
    this.x.freeGC(this.d, gc);
    this.x.sync(this.d, 0);
  }

  // A mapped top-level window painted by the server in `colour`, with the
  // WM_NAME `title` (Latin-1 text, as the property's type STRING has it)
  // and the _NET_WM_NAME `utf8Title`, where given.
  window([x, y, w, h], colour, title, screen = 0, utf8Title = undefined) {
    const id = this.x.createWindow(this.d, this.root(screen), x, y, w, h, 0, 0, colour);
    if (title !== undefined) {
      const latin1 = Buffer.from(title, 'latin1');
      this.x.changeProperty(this.d, id, this.x.internAtom(this.d, 'WM_NAME', 0),
        this.x.internAtom(this.d, 'STRING', 0), 8, 0, latin1, latin1.length);
    }
    if (utf8Title !== undefined) {
      const utf8 = Buffer.from(utf8Title, 'utf8');
      this.x.changeProperty(this.d, id, this.x.internAtom(this.d, '_NET_WM_NAME', 0),
        this.x.internAtom(this.d, 'UTF8_STRING', 0), 8, 0, utf8, utf8.length);
    }
    this.x.map(this.d, id);
    this.x.sync(this.d, 0);
    return id;
  }

  resize(id, w, h) {
    this.x.resize(this.d, id, w, h);
    this.x.sync(this.d, 0);
  }

  destroy(id) {
    this.x.destroy(this.d, id);
    this.x.sync(this.d, 0);
  }
}

module.exports = { xServerThatAnswers, headlessRefusal, startXvfb, readPng, XPainter };
