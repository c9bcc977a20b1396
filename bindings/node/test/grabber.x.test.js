'use strict';
// Grabbers and the window list against a private Xvfb server with two
// screens, painted by a connection of the test's own.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const koffi = require('koffi');

const kavrix = require('..');
const { startXvfb, XPainter } = require('./support');

const { Grabber, KavrixError, codes } = kavrix;
const SCREENS = [[320, 240], [200, 100]];
const BLOCK = 8;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The painted colour (0xRRGGBB) of pixel (x, y) of each screen: one per 8 x 8
// block, different in every block and in each channel.
const PICTURES = [
  (x, y) => {
    const bx = Math.floor(x / BLOCK);
    const by = Math.floor(y / BLOCK);
    return ((bx * 6) << 16) | ((by * 8) << 8) | ((bx * 3 + by * 5 + 1) & 255);
  },
  (x, y) => {
    const bx = Math.floor(x / BLOCK);
    const by = Math.floor(y / BLOCK);
    return (((by * 20 + 7) & 255) << 16) | (((bx * 9) & 255) << 8) | 0x40;
  },
];

// The bytes of `order` of the [x, y, w, h] of a screen where colourAt(x, y)
// gives each pixel.
function expected([x0, y0, w, h], colourAt, order) {
  const bpp = order === 'rgb' ? 3 : 4;
  const out = Buffer.alloc(w * h * bpp, 255);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const c = colourAt(x0 + x, y0 + y);
      const [r, g, b] = [(c >> 16) & 255, (c >> 8) & 255, c & 255];
      const at = (y * w + x) * bpp;
      if (order === 'bgra') [out[at], out[at + 1], out[at + 2]] = [b, g, r];
      else [out[at], out[at + 1], out[at + 2]] = [r, g, b];
    }
  }
  return out;
}

const flat = (colour) => () => colour;

// Where the first rows of `data` (rows `stride` apart) differ from `want`,
// or null. Unless `opaque`, the fourth byte of each pixel is not compared.
function firstDifference(frame, want, bpp, opaque) {
  const row = frame.width * bpp;
  for (let y = 0; y < frame.height; y++) {
    let got = frame.data.subarray(y * frame.stride, y * frame.stride + row);
    if (!opaque) {
      got = Buffer.from(got);
      for (let i = 3; i < row; i += 4) got[i] = 255;
    }
    const wanted = want.subarray(y * row, (y + 1) * row);
    if (!got.equals(wanted)) {
      for (let i = 0; i < row; i++) {
        if (got[i] !== wanted[i]) return `row ${y}, byte ${i}: ${got[i]} instead of ${wanted[i]}`;
      }
    }
  }
  return null;
}

// A lent BGRA frame's fourth byte is the server's as it came (0 on Xvfb's
// depth-24 screens); RGBA, RGB and copies make it 255.
function assertPixels(frame, rect, colourAt, order, label, { copied = false } = {}) {
  const bpp = order === 'rgb' ? 3 : 4;
  assert.deepEqual([frame.width, frame.height, frame.order], [rect[2], rect[3], order], `${label}: size and order`);
  assert.ok(frame.stride >= frame.width * bpp, `${label}: stride ${frame.stride}`);
  assert.ok(frame.data.length >= frame.stride * (frame.height - 1) + frame.width * bpp, `${label}: data length`);
  const diff = firstDifference(frame, expected(rect, colourAt, order), bpp, copied || order !== 'bgra');
  assert.equal(diff, null, `${label}: pixels`);
}

async function until(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting until ${what}`);
    await sleep(10);
  }
}

// A collection now, and the library's own calls on a grabber's handle,
// beside the binding.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
let raw = null;
function library() {
  if (!raw) {
    const lib = koffi.load(kavrix.load());
    raw = {
      grab: lib.func('int32_t kavrix_grabber_grab(int32_t, int32_t, int32_t, void *frame)'),
      info: lib.func('int32_t kavrix_grabber_info(int32_t, _Out_ const char **out_json)'),
    };
  }
  return raw;
}
// 0 while the library's grabber is open, codes.CLOSED once it is closed.
const libraryState = (handle) => library().info(handle, [null]);

let server = null;
let painter = null;

function paintPictures() {
  SCREENS.forEach(([w, h], screen) => painter.fill([0, 0, w, h], PICTURES[screen], painter.root(screen), BLOCK));
}

before(async () => {
  server = await startXvfb(SCREENS);
  process.env.DISPLAY = server.name;
  painter = new XPainter(server.name);
});

after(async () => {
  if (painter) painter.close();
  if (server) await server.stop();
});

test('grabs give the painted pixels in each order', async () => {
  paintPictures();
  const name = server.name;
  const cases = [
    // options, the rectangle of the screen it shows, the screen
    [{}, [0, 0, 320, 240], 0],
    [{ display: name }, [0, 0, 320, 240], 0],
    [{ region: [50, 30, 100, 60] }, [50, 30, 100, 60], 0],
    [{ region: { x: 300, y: 200, w: 100, h: 100 } }, [300, 200, 20, 40], 0],  // clipped
    [{ display: `${name}.1` }, [0, 0, 200, 100], 1],
    [{ display: name, screen: 1, region: [13, 7, 50, 41] }, [13, 7, 50, 41], 1],
    [{ screen: 1 }, [0, 0, 200, 100], 1],
  ];
  for (const [options, rect, screen] of cases) {
    const label = JSON.stringify(options);
    const g = new Grabber(options);
    try {
      for (const order of ['bgra', 'rgba', 'rgb']) {
        const frame = g.grab({ order });
        assertPixels(frame, rect, PICTURES[screen], order, `${label} ${order}`);
        assert.deepEqual([frame.x, frame.y, frame.fromScreen], [rect[0], rect[1], true], label);
      }
      const frame = await g.grabAsync({ order: 'rgba', copy: true });
      assertPixels(frame, rect, PICTURES[screen], 'rgba', `${label} grabAsync`);
      assert.equal(frame.sequence, 4);
    } finally {
      g.close();
    }
  }
});

test('a grab lends the grabber\'s memory, which the next grab overwrites; copy: true gives its own', async () => {
  const rect = [0, 0, 64, 32];
  const g = new Grabber({ region: rect });
  try {
    painter.fill(rect, 0xff0000);
    const lent = g.grab();
    const copied = g.grab({ copy: true, always: true });
    assertPixels(lent, rect, flat(0xff0000), 'bgra', 'lent');
    assertPixels(copied, rect, flat(0xff0000), 'bgra', 'copied', { copied: true });
    assert.notEqual(copied.data.buffer, lent.data.buffer);

    // The next grab, on this thread or a worker's, shows in the frames lent
    // before it; in the same place it is the very same Buffer.
    const grabs = [['grab', () => g.grab()], ['grabAsync', () => g.grabAsync()]];
    for (const [[label, grab], colour] of grabs.map((step, i) => [step, [0x0000ff, 0x00ff00][i]])) {
      painter.fill(rect, colour);
      const next = await grab();
      assert.equal(next.data, lent.data, `${label}: the memory is reused`);
      assertPixels(lent, rect, flat(colour), 'bgra', `${label}: the earlier lent frame, overwritten`);
      assertPixels(copied, rect, flat(0xff0000), 'bgra', `${label}: the copy, kept`, { copied: true });
    }

    // Nothing is copied: the library's own grab on the handle shows in the
    // lent frame too.
    painter.fill(rect, 0x0000ff);
    assert.equal(library().grab(g.handle, 0, 1, Buffer.alloc(64)), 0);
    assertPixels(lent, rect, flat(0x0000ff), 'bgra', 'after the library\'s own grab');

    // Nothing changed: the previous frame again, converted where asked.
    for (const [order, copy] of [['rgb', false], ['rgba', true], ['bgra', false]]) {
      const again = g.grab({ order, copy });
      assert.equal(again.changed, false, order);
      assertPixels(again, rect, flat(0x0000ff), order, `unchanged ${order}, copy ${copy}`, { copied: copy });
    }
  } finally {
    g.close();
  }
});

test('a lent frame stays readable after its grabber is closed or dropped; the library\'s grabber goes with it', async () => {
  const rect = [8, 8, 48, 24];
  const collected = async (what, check) => until(what, () => {
    gc();
    return check();
  });
  const twoFrames = (g) => [g.grab(), g.grab({ order: 'rgb' })];
  const cases = [
    // how the grabber is done with, whether it is still referenced after
    ['close()', (g) => {
      const kept = twoFrames(g);
      g.close();
      return kept;
    }, false],
    ['dropped unclosed', twoFrames, false],
    ['close() with grabs queued', (g) => {
      const queued = Promise.all([g.grabAsync(), g.grabAsync({ order: 'rgb' })]);
      g.close();
      return queued;
    }, true],
  ];
  for (const [label, done, referenced] of cases) {
    painter.fill(rect, 0x446688);
    let handle = 0;
    let grabberGone = false;
    let grabber = null;
    const watch = new FinalizationRegistry(() => { grabberGone = true; });
    let frames = await (() => {
      const g = new Grabber({ region: rect });
      handle = g.handle;
      watch.register(g, null);
      if (referenced) grabber = g;
      return done(g);
    })();
    if (!referenced) await collected(`${label}: the grabber is collected`, () => grabberGone);
    for (let i = 0; i < 3; i++) {
      gc();
      await sleep(10);
    }
    assert.equal(libraryState(handle), 0, `${label}: open while its frames are referenced`);
    assertPixels(frames[0], rect, flat(0x446688), 'bgra', `${label}: bgra`);
    assertPixels(frames[1], rect, flat(0x446688), 'rgb', `${label}: rgb`);

    frames.pop();
    gc();
    await sleep(20);
    assert.equal(libraryState(handle), 0, `${label}: open while one frame is referenced`);
    assertPixels(frames[0], rect, flat(0x446688), 'bgra', `${label}: bgra, the last one`);
    frames = null;
    await collected(`${label}: the library's grabber is closed`, () => libraryState(handle) === codes.CLOSED);
    if (referenced) assert.equal(grabber.closed, true);
  }
});

test('changes: the first grab is whole, an unchanged one reads nothing, a paint is reported', () => {
  const g = new Grabber({});
  try {
    const first = g.grab();
    assert.equal(first.changed, true);
    assert.deepEqual(first.rects, [{ x: 0, y: 0, width: 320, height: 240 }]);
    assert.equal(first.sequence, 1);

    const same = g.grab();
    assert.deepEqual([same.changed, same.rects, same.sequence], [false, [], 2]);
    assert.deepEqual(g.changes(), []);
    let info = g.info();
    assert.deepEqual([info.grabs, info.reads, info.damage, info.method], [2, 1, true, 'shm']);

    const painted = [10, 20, 30, 40];
    painter.fill(painted, 0x123456);
    const after = g.grab();
    assert.equal(after.changed, true);
    assert.ok(after.rects.length >= 1);
    for (const r of after.rects) {
      assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= 320 && r.y + r.height <= 240, JSON.stringify(r));
    }
    const covered = (x, y) => after.rects.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
    for (let y = painted[1]; y < painted[1] + painted[3]; y++) {
      for (let x = painted[0]; x < painted[0] + painted[2]; x++) assert.ok(covered(x, y), `(${x}, ${y}) not in the rects`);
    }
    assert.deepEqual(g.changes(), after.rects);

    g.grab({ always: true });
    info = g.info();
    assert.deepEqual([info.grabs, info.reads], [4, 3]);
  } finally {
    g.close();
  }
});

test('waitForChange and changed() see a paint, and time out without one', async () => {
  const rect = [100, 100, 50, 50];
  const g = new Grabber({ region: rect });
  try {
    g.grab();
    assert.equal(g.changed(), false);
    assert.equal(await g.waitForChange(0), false);
    assert.equal(await g.waitForChange(50), false);

    painter.fill(rect, 0x00ff00);
    assert.equal(await g.waitForChange(30000), true);
    await until('changed() is true', () => g.changed());
    assertPixels(g.grab(), rect, flat(0x00ff00), 'bgra', 'after the change');

    // A paint while it waits with no limit.
    const waiting = g.waitForChange();
    setTimeout(() => painter.fill([110, 110, 5, 5], 0xff00ff), 50);
    assert.equal(await waiting, true);

    // A paint outside the region is no change of it.
    g.grab();
    painter.fill([0, 0, 20, 20], 0x777777);
    assert.equal(await g.waitForChange(100), false);
  } finally {
    g.close();
  }
});

test('grabAsync: one grabber in order, several at once, no synchronous call beside it', async () => {
  paintPictures();
  const a = new Grabber({ screen: 0 });
  const b = new Grabber({ screen: 1 });
  try {
    const frames = await Promise.all([0, 1, 2].flatMap(() => [a.grabAsync({ copy: true }), b.grabAsync({ copy: true })]));
    assert.deepEqual(frames.map((f) => f.sequence), [1, 1, 2, 2, 3, 3]);
    frames.forEach((f, i) => assertPixels(f, [0, 0, ...SCREENS[i % 2]], PICTURES[i % 2], 'bgra', `frame ${i}`,
      { copied: true }));

    const pending = a.grabAsync({ always: true });
    for (const call of [() => a.grab(), () => a.info(), () => a.changes(), () => a.changed()]) {
      assert.throws(call, /asynchronous call of this grabber is still running/);
    }
    assert.equal(b.grab().sequence, 4, 'another grabber goes on');
    assert.equal((await pending).sequence, 4);
    assert.equal(a.grab().sequence, 5);

    // Closing with a grab queued: the grab finishes, later calls are refused.
    const last = a.grabAsync({ always: true });
    a.close();
    assert.equal((await last).sequence, 6);
    await assert.rejects(a.grabAsync(), (e) => e instanceof KavrixError && e.code === codes.CLOSED);
  } finally {
    a.close();
    b.close();
  }
});

test('frames() are paced on the clock and count the slots they miss', async () => {
  const fps = 25;
  const period = 1000 / fps;
  const g = new Grabber({ region: [0, 0, 32, 32] });
  try {
    const frames = g.frames({ fps, order: 'rgb' });
    const got = [];
    const started = performance.now();
    for await (const frame of frames) {
      got.push(frame);
      if (got.length === 4) break;
    }
    const elapsed = performance.now() - started;
    assert.deepEqual(got.map((f) => [f.sequence, f.order, f.missed]), [[1, 'rgb', 0], [2, 'rgb', 0], [3, 'rgb', 0], [4, 'rgb', 0]]);
    assert.ok(elapsed >= 3 * period - 2, `4 frames in ${elapsed} ms`);
    assert.equal((await frames.next()).done, true, 'break ends it');

    // A consumer that stalls for about 8 slots.
    const paced = g.frames({ fps });
    const seen = [];
    for await (const frame of paced) {
      seen.push(frame.missed);
      if (seen.length === 2) await sleep(8 * period);
      if (seen.length === 4) break;
    }
    assert.ok(seen[2] >= 5, `missed ${seen}`);
    assert.equal(paced.missed, seen.reduce((s, m) => s + m, 0));

    // Closing the grabber ends the frames.
    let count = 0;
    for await (const frame of g.frames({ fps: 100 })) {
      assert.ok(frame.data.length > 0);
      count += 1;
      if (count === 2) g.close();
      assert.ok(count <= 2);
    }
    assert.equal(count, 2);
  } finally {
    g.close();
  }
});

test('a window grabber follows a resize and fails once the window is gone', async () => {
  const id = painter.window([20, 30, 40, 20], 0x3366cc, 'resized');
  const g = new Grabber({ window: id });
  try {
    assertPixels(g.grab(), [0, 0, 40, 20], flat(0x3366cc), 'bgra', 'before');
    // Larger than the memory of the first grab, then smaller, then larger
    // again, on the worker thread.
    const steps = [
      [[120, 90], 'grab', () => g.grab({ order: 'rgba' })],
      [[130, 95], 'copy', () => g.grab({ order: 'rgba', copy: true })],
      [[100, 60], 'smaller', () => g.grab({ order: 'rgba' })],
      [[150, 110], 'grabAsync', () => g.grabAsync({ order: 'rgba' })],
    ];
    for (const [[w, h], label, grab] of steps) {
      painter.resize(id, w, h);
      const frame = await grab();
      assert.equal(frame.resized, true, label);
      assertPixels(frame, [0, 0, w, h], flat(0x3366cc), 'rgba', label);
    }
    painter.destroy(id);
    assert.throws(() => g.grab(), (e) => e instanceof KavrixError && e.code === codes.TARGET);
  } finally {
    g.close();
  }
});

test('errors: no such source, no server, a closed grabber', async () => {
  const refused = [
    [{ screen: 2 }, codes.TARGET],
    [{ monitor: 'NOPE' }, codes.TARGET],
    [{ window: 0x1ffffff0 }, codes.TARGET],
    [{ display: ':119' }, codes.NO_SERVER, /no X server answered/],
  ];
  for (const [options, code, message] of refused) {
    assert.throws(() => new Grabber(options), (e) => {
      assert.ok(e instanceof KavrixError, String(e));
      assert.deepEqual([e.function, e.code], ['kavrix_grabber_open', code], JSON.stringify(options));
      assert.ok(e.lastError.length > 0);
      if (message) assert.match(e.lastError, message);
      return true;
    });
  }
  assert.throws(() => kavrix.windows({ display: ':119' }), (e) => e.code === codes.NO_SERVER);
  assert.throws(() => kavrix.windows({ screen: 2 }), (e) => e.code === codes.TARGET);

  const g = new Grabber({});
  g.grab();
  g.close();
  g.close();
  assert.equal(g.closed, true);
  const isClosed = (e) => e instanceof KavrixError && e.code === codes.CLOSED && /closed/.test(e.message);
  for (const call of [() => g.grab(), () => g.info(), () => g.changes(), () => g.changed()]) assert.throws(call, isClosed);
  await assert.rejects(g.grabAsync({ copy: true }), isClosed);
  await assert.rejects(g.waitForChange(10), isClosed);
  const frames = g.frames();
  assert.equal((await frames.next()).done, true);
});

test('windows() lists the top-level windows bottom first', () => {
  const low = painter.window([5, 6, 70, 40], 0x101010, 'low wïndow');
  const high = painter.window([30, 20, 50, 30], 0x202020, 'plain name', 0, 'high ünïcode ✓');
  try {
    for (const options of [undefined, { display: server.name }, { display: server.name, screen: 0 }]) {
      const list = kavrix.windows(options);
      const ours = list.filter((w) => w.id === low || w.id === high);
      assert.deepEqual(ours.map((w) => [w.id, w.title, w.x, w.y, w.width, w.height, w.mapped]), [
        [low, 'low wïndow', 5, 6, 70, 40, true],          // WM_NAME, Latin-1
        [high, 'high ünïcode ✓', 30, 20, 50, 30, true],   // _NET_WM_NAME wins

      ], JSON.stringify(options));
      assert.ok(ours[0].stacking < ours[1].stacking);
    }
    const other = kavrix.windows({ screen: 1 });
    assert.ok(Array.isArray(other));
    assert.ok(!other.some((w) => w.id === low || w.id === high), 'screen 1 has none of them');
  } finally {
    painter.destroy(low);
    painter.destroy(high);
  }
});
