'use strict';
// What a grab costs from Node: a kept Grabber of the binding in
// bindings/node, beside node-screenshots' capture of the same screen.
//
//   KAVRIX_LIBRARY=... NODE_PATH=KOFFI_MODULES:SCREENSHOTS_MODULES \
//     node bench/bench_grab_node.js DISPLAY RUNS
//
// bench/grabbers.py installs koffi (the binding's lockfile) and
// node-screenshots into the build tree and runs this against its own X
// server. Prints one JSON line per case, {"case":"NAME","ms":[...],...},
// each case timed RUNS times after a few untimed grabs:
//   node_bare       the bare grab from this process: XShmGetImage of the
//                   root into one kept MIT-SHM segment (libXext through
//                   koffi), the reference of the ratios
//   node_grab       grabber.grab({always: true}): read every time, lent
//   node_copy       grabber.grab({always: true, copy: true})
//   node_unchanged  grabber.grab() of a screen that nothing paints on
//   ns_capture      node-screenshots Monitor.all()[0].captureImageSync()
//   ns_raw          the same, then image.toRawSync(): the RGBA bytes in hand
// node_bare, node_grab and node_copy take turns, 10 grabs each a round, so
// that a change in the machine's load falls on all of them alike. A case
// whose module is missing prints {"case":"NAME","error":"..."}.

const path = require('node:path');

const WARMUP = 3;
const BLOCK = 10;

function timed(fn, runs) {
  for (let i = 0; i < WARMUP; ++i) fn();
  const ms = [];
  for (let i = 0; i < runs; ++i) {
    const t = process.hrtime.bigint();
    fn();
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return ms;
}

// {name: times} of several fns timed BLOCK calls at a time, in turns, each
// block after one untimed call, starting one further along each round.
function inTurns(cases, runs) {
  for (let i = 0; i < WARMUP; ++i) for (const [, fn] of cases) fn();
  const times = Object.fromEntries(cases.map(([name]) => [name, []]));
  for (let r = 0, done = 0; done < runs; ++r, done += BLOCK) {
    for (let j = 0; j < cases.length; ++j) {
      const [name, fn] = cases[(r + j) % cases.length];
      fn();
      for (let i = done; i < Math.min(done + BLOCK, runs); ++i) {
        const t = process.hrtime.bigint();
        fn();
        times[name].push(Number(process.hrtime.bigint() - t) / 1e6);
      }
    }
  }
  return times;
}

// The bare grab: one connection, one MIT-SHM segment, XShmGetImage of the
// root into it and nothing else. Returns [grab, close].
function bareGrab(display) {
  const koffi = require('koffi');
  const x = koffi.load('libX11.so.6');
  const xext = koffi.load('libXext.so.6');
  const libc = koffi.load('libc.so.6');
  const ShmInfo = koffi.struct('bench_shm_info', {
    shmseg: 'unsigned long', shmid: 'int', shmaddr: 'void *', readOnly: 'int',
  });
  const openDisplay = x.func('void *XOpenDisplay(const char *)');
  const defaultScreen = x.func('int XDefaultScreen(void *)');
  const rootWindow = x.func('unsigned long XRootWindow(void *, int)');
  const defaultVisual = x.func('void *XDefaultVisual(void *, int)');
  const defaultDepth = x.func('int XDefaultDepth(void *, int)');
  const displayWidth = x.func('int XDisplayWidth(void *, int)');
  const displayHeight = x.func('int XDisplayHeight(void *, int)');
  const sync = x.func('int XSync(void *, int)');
  const closeDisplay = x.func('int XCloseDisplay(void *)');
  const createImage = xext.func('void *XShmCreateImage(void *, void *, unsigned int, int, void *, void *, unsigned int, unsigned int)');
  const attach = xext.func('int XShmAttach(void *, void *)');
  const detach = xext.func('int XShmDetach(void *, void *)');
  const getImage = xext.func('int XShmGetImage(void *, unsigned long, void *, int, int, unsigned long)');
  const shmget = libc.func('int shmget(int, size_t, int)');
  const shmat = libc.func('void *shmat(int, void *, int)');
  const shmdt = libc.func('int shmdt(void *)');
  const shmctl = libc.func('int shmctl(int, int, void *)');

  const d = openDisplay(display);
  if (!d) throw new Error(`cannot open ${display}`);
  const screen = defaultScreen(d);
  const root = rootWindow(d, screen);
  const info = koffi.alloc(ShmInfo, 1); // stays put: the image keeps its address
  const image = createImage(d, defaultVisual(d, screen), defaultDepth(d, screen), 2, null, info,
    displayWidth(d, screen), displayHeight(d, screen));
  if (!image) throw new Error('XShmCreateImage failed');
  // XImage: int width, height, xoffset, format; char *data (16); ...;
  // int bytes_per_line at 44
  const height = koffi.decode(image, 4, 'int');
  const bytesPerLine = koffi.decode(image, 44, 'int');
  const shmid = shmget(0, bytesPerLine * height, 0o1600);
  if (shmid < 0) throw new Error('shmget failed');
  const addr = shmat(shmid, null, 0);
  koffi.encode(image, 16, 'void *', addr);
  koffi.encode(info, ShmInfo, { shmseg: 0, shmid, shmaddr: addr, readOnly: 0 });
  attach(d, info);
  sync(d, 0);
  shmctl(shmid, 0, null); // IPC_RMID: gone once both sides detach
  const allPlanes = 0xffffffffffffffffn;
  const grab = () => {
    if (!getImage(d, root, image, 0, 0, allPlanes)) throw new Error('XShmGetImage failed');
  };
  const close = () => {
    detach(d, info);
    sync(d, 0);
    shmdt(addr);
    closeDisplay(d);
  };
  return [grab, close];
}

function report(name, fn, runs, extra) {
  try {
    const ms = timed(fn, runs);
    console.log(JSON.stringify({ case: name, ms, ...(extra ? extra() : {}) }));
  } catch (e) {
    console.log(JSON.stringify({ case: name, error: String(e && e.message ? e.message : e) }));
  }
}

function main() {
  const display = process.argv[2];
  const runs = Number(process.argv[3] || 60);
  process.env.DISPLAY = display;

  let kavrix = null;
  try {
    kavrix = require(path.join(__dirname, '..', 'bindings', 'node'));
  } catch (e) {
    console.log(JSON.stringify({ case: 'node_grab', error: `binding: ${e.message}` }));
  }
  if (kavrix && kavrix.Grabber) {
    let grabber = null;
    try {
      grabber = new kavrix.Grabber({ display });
    } catch (e) {
      console.log(JSON.stringify({ case: 'node_grab', error: `open: ${e.message}` }));
    }
    if (grabber) {
      let last = null;
      const size = () => ({ width: last.width, height: last.height, stride: last.stride });
      let bare = null;
      try {
        bare = bareGrab(display);
      } catch (e) {
        console.log(JSON.stringify({ case: 'node_bare', error: e.message }));
      }
      try {
        const cases = [
          ['node_grab', () => { last = grabber.grab({ always: true }); }],
          ['node_copy', () => { last = grabber.grab({ always: true, copy: true }); }],
        ];
        if (bare) cases.unshift(['node_bare', bare[0]]);
        const times = inTurns(cases, runs);
        for (const [name, ms] of Object.entries(times)) {
          console.log(JSON.stringify({ case: name, ms, ...(name === 'node_bare' ? {} : size()) }));
        }
      } catch (e) {
        console.log(JSON.stringify({ case: 'node_grab', error: String(e && e.message ? e.message : e) }));
      } finally {
        if (bare) bare[1]();
      }
      report('node_unchanged', () => { last = grabber.grab(); }, runs, size);
      if (typeof grabber.close === 'function') grabber.close();
    }
  } else if (kavrix) {
    console.log(JSON.stringify({ case: 'node_grab', error: 'the binding has no Grabber' }));
  }

  let screenshots = null;
  try {
    screenshots = require('node-screenshots');
  } catch (e) {
    console.log(JSON.stringify({ case: 'ns_capture', error: `node-screenshots: ${e.message}` }));
    return;
  }
  let monitor = null;
  try {
    monitor = screenshots.Monitor.all()[0];
  } catch (e) {
    console.log(JSON.stringify({ case: 'ns_capture', error: `Monitor.all: ${e.message}` }));
    return;
  }
  let image = null;
  const size = () => ({ width: image.width, height: image.height });
  report('ns_capture', () => { image = monitor.captureImageSync(); }, runs, size);
  report('ns_raw', () => { image = monitor.captureImageSync(); image.toRawSync(); }, runs, size);
}

main();
