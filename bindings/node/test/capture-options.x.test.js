'use strict';
// The capture options through the Node binding, each with its effect on a
// private Xvfb server: the rectangle of one RandR monitor, the pointer drawn
// in, one window, compressed PNG, JPEG, and a WebM recording.
//
// The scene is drawn by a client of the test's own (Xlib through koffi). Its
// connection stays open for the whole file: the server would reset when its
// last client leaves, and the monitors, the painting and the pointer with it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const koffi = require('koffi');

const kavrix = require('..');
const { startXvfb, readPng } = require('./support');

const WIDTH = 640;
const HEIGHT = 480;
const TILE = 16;
// Two monitors beside the screen's own: the second is not at the top.
const MONITORS = { L: [0, 0, 320, 480], R: [320, 120, 320, 240] };
const BACKGROUND = 0x808080;
const WINDOW = 0xd02090;
const CHILD = 0x20d020;
const COVER = 0xe0e020;

// The painted colour of screen pixel (x, y): one per 16 x 16 tile.
const tileColour = (x, y) => [(Math.floor(x / TILE) * 6) % 256, (Math.floor(y / TILE) * 8) % 256, 0x80];
const rgbOf = (c) => [(c >> 16) & 255, (c >> 8) & 255, c & 255];

// RGBA rows of `rect` [x, y, w, h] where `colourAt(x, y)` gives each pixel.
function picture([x0, y0, w, h], colourAt) {
  const rows = [];
  for (let y = y0; y < y0 + h; y++) {
    const row = Buffer.alloc(w * 4, 255);
    for (let x = x0; x < x0 + w; x++) Buffer.from(colourAt(x, y)).copy(row, (x - x0) * 4);
    rows.push(row);
  }
  return rows;
}
const painted = (rect) => picture(rect, tileColour);

// A w x h picture in `colour` with rectangles [x, y, w, h, colour] over it.
function flat(w, h, colour, holes = []) {
  return picture([0, 0, w, h], (x, y) => {
    const hole = holes.find(([hx, hy, hw, hh]) => x >= hx && x < hx + hw && y >= hy && y < hy + hh);
    return rgbOf(hole ? hole[4] : colour);
  });
}

// ------------------------------------------------------------------ the test's X client

let xlib = null;
let xfixes = null;

function declareX() {
  if (xlib) return;
  const x = koffi.load('libX11.so.6');
  xlib = {
    open: x.func('void *XOpenDisplay(const char *name)'),
    close: x.func('int XCloseDisplay(void *d)'),
    root: x.func('unsigned long XDefaultRootWindow(void *d)'),
    sync: x.func('int XSync(void *d, int discard)'),
    createGC: x.func('void *XCreateGC(void *d, unsigned long drawable, unsigned long mask, void *values)'),
    freeGC: x.func('int XFreeGC(void *d, void *gc)'),
    setForeground: x.func('int XSetForeground(void *d, void *gc, unsigned long pixel)'),
    fillRectangle: x.func(
      'int XFillRectangle(void *d, unsigned long drawable, void *gc, int x, int y, unsigned int w, unsigned int h)'),
    setBackground: x.func('int XSetWindowBackground(void *d, unsigned long w, unsigned long pixel)'),
    clear: x.func('int XClearWindow(void *d, unsigned long w)'),
    createWindow: x.func('unsigned long XCreateSimpleWindow(void *d, unsigned long parent, int x, int y, ' +
      'unsigned int w, unsigned int h, unsigned int border_width, unsigned long border, unsigned long background)'),
    mapRaised: x.func('int XMapRaised(void *d, unsigned long w)'),
    destroy: x.func('int XDestroyWindow(void *d, unsigned long w)'),
    warp: x.func('int XWarpPointer(void *d, unsigned long src, unsigned long dest, int sx, int sy, ' +
      'unsigned int sw, unsigned int sh, int x, int y)'),
    free: x.func('int XFree(void *data)'),
  };
  const f = koffi.load('libXfixes.so.3');
  const image = koffi.struct('KavrixTestCursorImage', {
    x: 'short', y: 'short', width: 'unsigned short', height: 'unsigned short',
    xhot: 'unsigned short', yhot: 'unsigned short', cursor_serial: 'unsigned long',
    pixels: 'unsigned long *', atom: 'unsigned long', name: 'const char *',
  });
  xfixes = {
    image,
    query: f.func('int XFixesQueryExtension(void *d, _Out_ int *event, _Out_ int *error)'),
    cursorImage: f.func('void *XFixesGetCursorImage(void *d)'),
  };
}

// A connection that paints the root, makes windows and moves the pointer;
// every call is synchronised before it returns.
class XClient {
  constructor(name) {
    declareX();
    this.d = xlib.open(name);
    assert.ok(this.d, `cannot connect to ${name}`);
    this.root = xlib.root(this.d);
  }

  close() { xlib.close(this.d); }

  sync() { xlib.sync(this.d, 0); }

  paintTiles() {
    const gc = xlib.createGC(this.d, this.root, 0, null);
    for (let y = 0; y < HEIGHT; y += TILE) {
      for (let x = 0; x < WIDTH; x += TILE) {
        const [r, g, b] = tileColour(x, y);
        xlib.setForeground(this.d, gc, (r << 16) | (g << 8) | b);
        xlib.fillRectangle(this.d, this.root, gc, x, y, TILE, TILE);
      }
    }
    xlib.freeGC(this.d, gc);
    this.sync();
  }

  fillRoot(colour) {
    xlib.setBackground(this.d, this.root, colour);
    xlib.clear(this.d, this.root);
    this.sync();
  }

  // A mapped window on top, painted by the server from its background.
  window(x, y, w, h, colour, parent = this.root) {
    const id = xlib.createWindow(this.d, parent, x, y, w, h, 0, 0, colour);
    xlib.mapRaised(this.d, id);
    this.sync();
    return id;
  }

  destroy(id) {
    xlib.destroy(this.d, id);
    this.sync();
  }

  warp(x, y) {
    xlib.warp(this.d, 0, this.root, 0, 0, 0, 0, x, y);
    this.sync();
  }

  // The server's pointer, placed by its hot spot: { left, top, width, height,
  // words } with premultiplied ARGB words.
  cursor() {
    assert.ok(xfixes.query(this.d, [0], [0]), 'no XFixes');
    const pointer = xfixes.cursorImage(this.d);
    assert.ok(pointer, 'XFixesGetCursorImage failed');
    const c = koffi.decode(pointer, xfixes.image);
    const words = koffi.decode(c.pixels, 'unsigned long', c.width * c.height).map((w) => Number(BigInt(w) & 0xffffffffn));
    xlib.free(pointer);
    return { left: c.x - c.xhot, top: c.y - c.yhot, width: c.width, height: c.height, words };
  }
}

// ------------------------------------------------------------------ an independent PNG decoder

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// { width, height, rows } of an 8-bit RGB or RGBA PNG with any filters; the
// rows as RGB.
function decodePng(file) {
  const data = fs.readFileSync(file);
  assert.ok(data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])));
  let pos = 8;
  let width = 0;
  let height = 0;
  let bpp = 0;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const tag = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    assert.equal(data.readUInt32BE(pos + 8 + length), crc32(data.subarray(pos + 4, pos + 8 + length)), `bad CRC in ${tag}`);
    if (tag === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8);
      assert.ok(body[9] === 2 || body[9] === 6, `colour type ${body[9]}`);
      assert.equal(body[12], 0, 'interlaced');
      bpp = body[9] === 2 ? 3 : 4;
    } else if (tag === 'IDAT') {
      idat.push(body);
    }
    pos += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  assert.equal(raw.length, (stride + 1) * height);
  let prev = Buffer.alloc(stride);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const kind = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    assert.ok(kind <= 4, `unknown filter ${kind}`);
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0;
      const b = prev[i];
      const c = i >= bpp ? prev[i - bpp] : 0;
      const guess = [0, a, b, (a + b) >> 1, paeth(a, b, c)][kind];
      line[i] = (line[i] + guess) & 255;
    }
    prev = line;
    rows.push(bpp === 3 ? line : rgbRow(line));
  }
  return { width, height, rows };
}

function rgbRow(rgba) {
  const out = Buffer.alloc((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) rgba.copy(out, j, i, i + 3);
  return out;
}

const same = (a, b) => a.length === b.length && a.every((row, i) => row.equals(b[i]));

// ------------------------------------------------------------------ the server

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-node-options-'));
let server = null;
let x = null;

before(async () => {
  server = await startXvfb([[WIDTH, HEIGHT]]);
  x = new XClient(server.name);
  process.env.DISPLAY = server.name;
  for (const [name, [mx, my, mw, mh]] of Object.entries(MONITORS)) {
    execFileSync('xrandr', ['--setmonitor', name, `${mw}/100x${mh}/100+${mx}+${my}`, 'none'],
      { stdio: 'ignore' });
  }
});

after(async () => {
  if (x) x.close();
  if (server) await server.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const monitorNames = () => kavrix.probe().displays[0].monitors.map((m) => m.name);

// ------------------------------------------------------------------ monitors

test('probe lists the monitors', () => {
  const found = {};
  for (const m of kavrix.probe().displays[0].monitors) found[m.name] = [m.x, m.y, m.width, m.height];
  assert.deepEqual(found, { ...MONITORS, screen: [0, 0, WIDTH, HEIGHT] });
});

test('a monitor gives its rectangle, by index and by name', () => {
  x.paintTiles();
  const listed = monitorNames();
  const cases = [
    ['L', null, [0, 0, 320, 480], 'L'],
    [listed.indexOf('R'), null, [320, 120, 320, 240], 'R'],
    ['R', [10, 20, 30, 40], [330, 140, 30, 40], 'R'],
    ['R', [300, 200, 100, 100], [620, 320, 20, 40], 'R'],  // cut at the monitor's edge
  ];
  for (const [monitor, region, rect, chosen] of cases) {
    const label = `monitor ${monitor}, region ${region}`;
    const file = path.join(tmp, 'm.png');
    const report = kavrix.screenshot(file, { monitor, region });
    assert.deepEqual([report.x, report.y, report.width, report.height], rect, label);
    assert.deepEqual(report.monitor, chosen === null ? null : { index: listed.indexOf(chosen), name: chosen }, label);
    const png = readPng(file);
    assert.deepEqual([png.width, png.height], rect.slice(2), label);
    assert.ok(same(png.rows, painted(rect)), `${label}: pixels`);
  }
  // An unknown monitor is refused with the list of those there are, never
  // replaced by the whole screen.
  const file = path.join(tmp, 'unknown.png');
  assert.throws(() => kavrix.screenshot(file, { monitor: 'DP-9' }), (err) => {
    assert.ok(err instanceof kavrix.KavrixError);
    assert.equal(err.code, -2);
    assert.match(err.lastError, /^no monitor "DP-9" on display 0: its monitors are 0 "/);
    for (const name of listed) assert.ok(err.lastError.includes(`"${name}"`), err.lastError);
    return true;
  });
  assert.ok(!fs.existsSync(file));
});

// ------------------------------------------------------------------ compressed PNG and JPEG

test('pngLevel gives a smaller file of the same pixels', () => {
  x.paintTiles();
  const stored = path.join(tmp, '0.png');
  const plain = kavrix.screenshot(stored, { pngLevel: 0 });
  const want = readPng(stored).rows.map(rgbRow);
  assert.ok(same(want, painted([0, 0, WIDTH, HEIGHT]).map(rgbRow)));
  for (const level of [1, 6, 9]) {
    const file = path.join(tmp, `${level}.png`);
    const report = kavrix.screenshot(file, { pngLevel: level });
    assert.equal(report.size_bytes, fs.statSync(file).size, `level ${level}`);
    assert.ok(report.size_bytes * 10 < plain.size_bytes, `level ${level}: ${report.size_bytes} bytes`);
    const png = decodePng(file);
    assert.deepEqual([png.width, png.height], [WIDTH, HEIGHT]);
    assert.ok(same(png.rows, want), `level ${level}: pixels`);
  }
});

// [width, height] from the first frame header of a JPEG stream.
function jpegSize(data) {
  let pos = 2;
  while (pos < data.length) {
    assert.equal(data[pos], 0xff);
    const marker = data[pos + 1];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return [data.readUInt16BE(pos + 7), data.readUInt16BE(pos + 5)];
    }
    pos += 2 + data.readUInt16BE(pos + 2);
  }
  throw new Error('no frame header');
}

test('a JPEG name gives JPEG, and quality its size', () => {
  x.paintTiles();
  const region = [16, 32, 400, 300];
  const sizes = {};
  for (const [name, quality] of [['q.jpg', 20], ['d.jpeg', undefined], ['h.JPG', 100]]) {
    const file = path.join(tmp, name);
    const report = kavrix.screenshot(file, { region, quality });
    const data = fs.readFileSync(file);
    assert.deepEqual([...data.subarray(0, 3), ...data.subarray(-2)], [0xff, 0xd8, 0xff, 0xff, 0xd9], name);
    assert.deepEqual(jpegSize(data), region.slice(2), name);
    assert.deepEqual([report.width, report.height, report.size_bytes], [...region.slice(2), data.length], name);
    sizes[quality] = data.length;
    if (quality === undefined) {  // the default, 90: close to the screen
      const got = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
        { maxBuffer: 1 << 26 });
      const want = Buffer.concat(painted(region).map(rgbRow));
      assert.equal(got.length, want.length);
      let error = 0;
      for (let i = 0; i < want.length; i++) error += Math.abs(got[i] - want[i]);
      assert.ok(error / want.length < 3, `mean error ${error / want.length}`);
    }
  }
  assert.ok(sizes[20] < sizes[undefined] && sizes[undefined] < sizes[100], JSON.stringify(sizes));
});

// ------------------------------------------------------------------ the pointer

test('cursor draws the pointer, only when asked for', () => {
  x.fillRoot(BACKGROUND);
  x.warp(200, 150);
  const c = x.cursor();
  const cases = [
    [true, null],
    [true, [180, 130, 60, 50]],  // relative to the region
    [false, null],
    [undefined, null],           // off unless asked for
  ];
  for (const [cursor, region] of cases) {
    const label = `cursor ${cursor}, region ${region}`;
    const [rx, ry, rw, rh] = region || [0, 0, WIDTH, HEIGHT];
    const want = flat(rw, rh, BACKGROUND);
    let drawn = 0;
    if (cursor) {
      for (let cy = 0; cy < c.height; cy++) {
        for (let cx = 0; cx < c.width; cx++) {
          const px = c.left + cx - rx;
          const py = c.top + cy - ry;
          if (px < 0 || py < 0 || px >= rw || py >= rh) continue;
          const w = c.words[cy * c.width + cx];
          const a = w >>> 24;
          [16, 8, 0].forEach((shift, k) => {
            want[py][px * 4 + k] = ((w >>> shift) & 255) + Math.floor((0x80 * (255 - a) + 127) / 255);
          });
          if (want[py][px * 4] !== 0x80) drawn += 1;
        }
      }
      assert.ok(drawn > 0, `${label}: the pointer shows at all`);
    }
    const file = path.join(tmp, 'p.png');
    kavrix.screenshot(file, { cursor, region });
    const png = readPng(file);
    assert.deepEqual([png.width, png.height], [rw, rh], label);
    let wrong = 0;
    png.rows.forEach((row, y) => {
      for (let i = 0; i < row.length; i++) if (i % 4 !== 3 && Math.abs(row[i] - want[y][i]) > 1) wrong += 1;
    });
    assert.equal(wrong, 0, `${label}: channels that differ from the reference`);
  }
});

// ------------------------------------------------------------------ one window

// A 200 x 150 window at (50, 60) with a 50 x 40 child at (20, 30), partly
// covered by another window, for the time of `body(window)`.
async function withScene(body) {
  x.fillRoot(BACKGROUND);
  const window = x.window(50, 60, 200, 150, WINDOW);
  x.window(20, 30, 50, 40, CHILD, window);
  const cover = x.window(100, 110, 300, 200, COVER);
  try {
    await body(window);
  } finally {
    x.destroy(cover);
    x.destroy(window);
  }
}

test('window gives that window, also where it is covered', () => withScene((window) => {
  const cases = [
    [null, [200, 150], [[20, 30, 50, 40, CHILD]]],
    [[10, 20, 50, 40], [50, 40], [[10, 10, 50, 40, CHILD]]],
    [[180, 140, 100, 100], [20, 10], []],  // cut at the window's edges
  ];
  for (const [region, size, holes] of cases) {
    const label = `region ${region}`;
    const file = path.join(tmp, 'w.png');
    const report = kavrix.screenshot(file, { window, region });
    assert.deepEqual([report.width, report.height], size, label);
    assert.deepEqual([report.window, report.window_method], [window, 'composite'], label);
    const png = readPng(file);
    assert.ok(same(png.rows, flat(...size, WINDOW, holes)), `${label}: pixels`);
  }
}));

// ------------------------------------------------------------------ recordings

function probeStreams(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,codec_type,width,height',
    '-of', 'json', file]);
  return JSON.parse(out).streams;
}

async function record(file, options) {
  return kavrix.Recording.run(file, { fps: 10, ...options }, async (r) => {
    const deadline = Date.now() + 60000;
    while (r.status().elapsed_s < 0.5 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 50));
  });
}

test('a WebM recording of a monitor holds VP9 and Opus', async () => {
  x.paintTiles();
  const file = path.join(tmp, 'c.webm');
  const result = await record(file, { monitor: 'R' });
  assert.ok(result.frames >= 1);
  assert.equal(result.source, 'x11');
  assert.deepEqual([result.x, result.y, result.width, result.height], MONITORS.R);
  assert.equal(result.monitor.name, 'R');
  const head = fs.readFileSync(file).subarray(0, 64);
  assert.ok(head.includes(Buffer.from([0x42, 0x82, 0x84, ...Buffer.from('webm')])), 'EBML DocType webm');
  assert.deepEqual(probeStreams(file), [
    { codec_name: 'vp9', codec_type: 'video', width: 320, height: 240 },
    { codec_name: 'opus', codec_type: 'audio' },
  ]);
});

// RGB bytes of the first picture of a recording, decoded by ffmpeg.
function firstFrame(file, width, height) {
  const frame = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-frames:v', '1', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
  assert.equal(frame.length, width * height * 3);
  return frame;
}

test('a recording of a window has its size, and the pointer when asked', () => withScene(async (window) => {
  x.warp(200, 150);  // over the window, under the cover
  const c = x.cursor();
  const left = c.left - 50;  // in the window
  const top = c.top - 60;
  const want = rgbOf(WINDOW);
  for (const cursor of [true, false]) {
    const file = path.join(tmp, `w-${cursor}.mkv`);
    const result = await record(file, { window, cursor });
    assert.ok(result.frames >= 1);
    assert.equal(result.source, 'x11');
    assert.deepEqual([result.width, result.height], [200, 150]);
    assert.equal(probeStreams(file)[0].width, 200);
    // Pixels in the pointer's box that are far from the window's colour:
    // the pointer's own (black and white), never the cover's.
    const frame = firstFrame(file, 200, 150);
    let far = 0;
    for (let y = Math.max(top, 0); y < Math.min(top + c.height, 150); y++) {
      for (let px = Math.max(left, 0); px < Math.min(left + c.width, 200); px++) {
        const i = (y * 200 + px) * 3;
        if (want.reduce((sum, v, k) => sum + Math.abs(frame[i + k] - v), 0) > 150) far += 1;
      }
    }
    assert.ok(cursor ? far >= 10 : far === 0, `cursor ${cursor}: ${far} pixels far from the window's colour`);
  }
}));
