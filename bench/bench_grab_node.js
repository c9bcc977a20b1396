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
//   node_grab       grabber.grab({always: true}): read every time, lent
//   node_copy       grabber.grab({always: true, copy: true})
//   node_unchanged  grabber.grab() of a screen that nothing paints on
//   ns_capture      node-screenshots Monitor.all()[0].captureImageSync()
//   ns_raw          the same, then image.toRawSync(): the RGBA bytes in hand
// A case whose module is missing prints {"case":"NAME","error":"..."}.

const path = require('node:path');

const WARMUP = 3;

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
      report('node_grab', () => { last = grabber.grab({ always: true }); }, runs, size);
      report('node_copy', () => { last = grabber.grab({ always: true, copy: true }); }, runs, size);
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
