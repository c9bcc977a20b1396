'use strict';
// Screen capture for X11 desktops: a koffi binding of libkavrix for Node and
// Electron hosts.
//
//   const kavrix = require('kavrix');
//   console.log(kavrix.probe().displays[0]);
//   kavrix.screenshot('shot.png', { region: [0, 0, 640, 480] });
//   await kavrix.screenshotAsync('shot.png');           // off the main thread
//   const report = await kavrix.Recording.run('clip.mp4', { fps: 30 }, async (rec) => {
//     ... rec.status() ...
//   });
//
// The library is found, in this order, by the path given to load(), by the
// environment variable KAVRIX_LIBRARY, in the build tree beside this file
// (build/libkavrix.so.1 two directories up, as in a checkout after the
// build), or by the system's search for libkavrix.so.1 (LD_LIBRARY_PATH, the
// ldconfig cache, the standard directories).
//
// Arguments are checked before the library is called: a value of the wrong
// type or an unknown option key throws TypeError, a value out of range
// RangeError. A call that the library refuses throws KavrixError; a
// recording whose own worker failed, or that is the test pattern unasked,
// throws (or rejects with) RecordingError when stopped.
//
// The library wants one call at a time. The synchronous calls run on the
// calling thread; the ...Async calls run on a worker thread of koffi's, one
// after the other (a queue), so that the event loop goes on meanwhile. While
// an asynchronous call is queued or running, a synchronous call throws
// instead of entering the library beside it: await the promise first. Each
// report is copied into a JavaScript value before the call returns. Use the
// library from one JavaScript thread only, and from no other binding
// meanwhile.

const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const koffi = require('koffi');

// A failed library call: `function` (e.g. 'kavrix_screenshot'), its return
// `code` and `lastError` (the library's last-error text, or the meaning of a
// PNG writer's code).
class KavrixError extends Error {
  constructor(fn, code, lastError) {
    super(`${fn} failed (code ${code}): ${lastError}`);
    this.name = 'KavrixError';
    this.function = fn;
    this.code = code;
    this.lastError = lastError;
  }
}

// A recording whose worker failed (the file could not be written, the GIF
// conversion failed, ...), or one that is the test pattern where the screen
// or a window was asked for. The calls returned 0, so `code` is 0;
// `lastError` is the report's error text (or why the pattern was refused)
// and `report` the whole report.
class RecordingError extends KavrixError {
  constructor(fn, file, report, why = report.error) {
    super(fn, 0, why);
    this.name = 'RecordingError';
    this.message = `recording '${file}' failed: ${why}`;
    this.report = report;
  }
}

const PATTERN_RECORDING = 'nothing was read from the X server: it did not answer or the region ' +
  'lies outside the screen; the recording is the test pattern (testPattern: true takes it)';

const PNG_CODES = {
  '-1': 'invalid argument',
  '-2': 'the file cannot be created',
  '-3': 'the file could not be written completely',
  '-4': 'out of memory',
  '-5': 'out of memory',
};

const INT32_MAX = 2 ** 31 - 1;

// ------------------------------------------------------------------ loading

let api = null;

function declare(lib) {
  return {
    version: lib.func('const char *kavrix_version(void)'),
    lastError: lib.func('const char *kavrix_last_error(void)'),
    probe: lib.func('int32_t kavrix_probe(_Out_ const char **out_json)'),
    screenshot: lib.func(
      'int32_t kavrix_screenshot(const char *path, const char *options, _Out_ const char **out_json)'),
    start: lib.func('int32_t kavrix_start(const char *path, const char *options, _Out_ int32_t *job)'),
    status: lib.func('int32_t kavrix_status(int32_t job, _Out_ const char **out_json)'),
    stop: lib.func('int32_t kavrix_stop(int32_t job, _Out_ const char **out_json)'),
    write_png_rgba: lib.func(
      'int32_t write_png_rgba(const char *path, int32_t w, int32_t h, const uint8_t *px, int32_t stride)'),
    write_png_bgra: lib.func(
      'int32_t write_png_bgra(const char *path, int32_t w, int32_t h, const uint8_t *px, int32_t stride)'),
  };
}

// build/libkavrix.so.1 two directories above this file.
const BUILD_TREE_LIBRARY = path.join(__dirname, '..', '..', 'build', 'libkavrix.so.1');

function loadNamed(file, why) {
  try {
    return { lib: koffi.load(file), path: file };
  } catch (e) {
    throw new Error(`cannot load libkavrix from '${file}' (${why}): ${e.message}`);
  }
}

function open(libraryPath) {
  if (libraryPath) return loadNamed(libraryPath, 'the path given to load()');
  const fromEnv = process.env.KAVRIX_LIBRARY;
  if (fromEnv) return loadNamed(fromEnv, 'KAVRIX_LIBRARY');
  if (fs.existsSync(BUILD_TREE_LIBRARY)) return loadNamed(BUILD_TREE_LIBRARY, 'the build tree');
  for (const name of ['libkavrix.so.1', 'libkavrix.so']) {
    try {
      return { lib: koffi.load(name), path: name };
    } catch {
      // try the next name
    }
  }
  throw new Error('libkavrix not found: pass its path to load(), set KAVRIX_LIBRARY, build it ' +
                  'into build/ of this checkout, or install it where the system looks (or add ' +
                  'its directory to LD_LIBRARY_PATH)');
}

// Loads the library and returns the path or name it was loaded by. Without a
// path an already loaded library is kept; with one, that file is used from
// then on.
function load(libraryPath) {
  if (libraryPath !== undefined && libraryPath !== null && typeof libraryPath !== 'string') {
    throw new TypeError(`libraryPath must be a string, not ${describe(libraryPath)}`);
  }
  if (!api || libraryPath) {
    const { lib, path: loadedBy } = open(libraryPath);
    api = declare(lib);
    api.path = loadedBy;
  }
  return api.path;
}

function library() {
  if (!api) load();
  return api;
}

// ------------------------------------------------------------------ one call at a time

let pending = 0;              // asynchronous calls queued or running
let queueTail = Promise.resolve();

function syncCall() {
  if (pending > 0) {
    throw new Error('kavrix: an asynchronous call is still running; await it before making a ' +
                    'synchronous call (the library takes one call at a time)');
  }
  return library();
}

// Runs `name` of the library on koffi's worker thread after every earlier
// asynchronous call; `finish(rc)` runs on the main thread right after the
// call returns (before anything else can enter the library), and its value
// or exception settles the promise.
function queued(name, args, finish) {
  const lib = library();
  pending += 1;
  const run = () => new Promise((resolve, reject) => {
    const done = (err, rc) => {
      pending -= 1;
      if (err) {
        reject(err);
        return;
      }
      try {
        resolve(finish(rc, lib));
      } catch (e) {
        reject(e);
      }
    };
    try {
      lib[name].async(...args, done);
    } catch (e) {
      done(e);
    }
  });
  const call = queueTail.then(run, run);
  queueTail = call.catch(() => {});
  return call;
}

function fail(lib, fn, code) {
  throw new KavrixError(fn, code, lib.lastError());
}

// ------------------------------------------------------------------ argument checks

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'number') return `the number ${value}`;
  return typeof value === 'string' ? `the string '${value}'` : `a value of type ${typeof value}`;
}

function int(name, value, low, high) {
  if (typeof value !== 'number' && typeof value !== 'bigint') {
    throw new TypeError(`${name} must be an integer, not ${describe(value)}`);
  }
  const n = Number(value);
  if (!Number.isInteger(n) || n < low || n > high) {
    throw new RangeError(`${name} must be an integer from ${low} to ${high}, not ${value}`);
  }
  return n;
}

function bool(name, value) {
  if (typeof value !== 'boolean') throw new TypeError(`${name} must be true or false, not ${describe(value)}`);
  return value;
}

function filePath(value) {
  if (typeof value !== 'string') throw new TypeError(`path must be a string, not ${describe(value)}`);
  if (value.includes('\0')) throw new TypeError('path must not contain a NUL character');
  return value;
}

function region(value) {
  let x;
  let y;
  let w;
  let h;
  if (Array.isArray(value)) {
    if (value.length !== 4) throw new RangeError(`region must have 4 values [x, y, w, h], not ${value.length}`);
    [x, y, w, h] = value;
  } else if (typeof value === 'object') {
    const keys = Object.keys(value).sort().join(',');
    if (keys !== 'h,w,x,y') throw new TypeError(`region needs exactly the keys x, y, w, h, not ${keys || 'none'}`);
    ({ x, y, w, h } = value);
  } else {
    throw new TypeError(`region must be [x, y, w, h] or { x, y, w, h }, not ${describe(value)}`);
  }
  const rect = {
    x: int('region x', x, 0, INT32_MAX), y: int('region y', y, 0, INT32_MAX),
    w: int('region w', w, 1, INT32_MAX), h: int('region h', h, 1, INT32_MAX),
  };
  if (rect.x + rect.w > INT32_MAX || rect.y + rect.h > INT32_MAX) {
    throw new RangeError(`region reaches past ${INT32_MAX}`);
  }
  return rect;
}

function monitor(value) {
  if (typeof value === 'string') {
    if (value === '' || value.includes('\0')) throw new RangeError('monitor name must be a non-empty text without NUL');
    return value;
  }
  if (typeof value !== 'number') throw new TypeError(`monitor must be an index or a name, not ${describe(value)}`);
  return int('monitor', value, 0, INT32_MAX);
}

// Option keys of the bindings, their check, and the key in the options text.
const COMMON = {
  display: (v) => ['display', int('display', v, 0, INT32_MAX)],
  region: (v) => ['region', region(v)],
  monitor: (v) => ['monitor', monitor(v)],
  // X ids have 29 bits.
  window: (v) => ['window', int('window', v, 1, 0x1fffffff)],
  cursor: (v) => ['cursor', bool('cursor', v)],
  testPattern: (v) => ['test_pattern', bool('testPattern', v)],
};
const SCREENSHOT_OPTIONS = {
  ...COMMON,
  pngLevel: (v) => ['png_level', int('pngLevel', v, 0, 9)],
  quality: (v) => ['quality', int('quality', v, 1, 100)],
};
const RECORDING_OPTIONS = {
  ...COMMON,
  fps: (v) => ['fps', int('fps', v, 1, 120)],
  bitrateKbps: (v) => ['bitrate_kbps', int('bitrateKbps', v, 101, INT32_MAX)],
  gif: (v) => ['gif', bool('gif', v)],
};

// The options text of `given` (undefined, null, or an object of `known`
// keys); undefined and null values are left out.
function optionsOf(given, known, what) {
  if (given === undefined || given === null) given = {};
  if (typeof given !== 'object' || Array.isArray(given)) {
    throw new TypeError(`${what} options must be an object, not ${describe(given)}`);
  }
  const options = { display: 0 };
  for (const [key, value] of Object.entries(given)) {
    if (!Object.prototype.hasOwnProperty.call(known, key)) {
      throw new TypeError(`unknown ${what} option '${key}' (known: ${Object.keys(known).join(', ')})`);
    }
    if (value === undefined || value === null) continue;
    const [name, checked] = known[key](value);
    if (name === 'test_pattern' && !checked) continue;
    options[name] = checked;
  }
  return options;
}

function screenshotArgs(file, options) {
  return [filePath(file), JSON.stringify(optionsOf(options, SCREENSHOT_OPTIONS, 'screenshot'))];
}

// The report of a screenshot that returned 0, or a KavrixError (code 0)
// when its pixels are the test pattern and testPattern was not asked for;
// a file that the call made is then removed.
function screenshotResult(text, args, existed) {
  const report = JSON.parse(text);
  if (report.source !== 'pattern' || JSON.parse(args[1]).test_pattern === true) return report;
  if (!existed) {
    try {
      fs.unlinkSync(args[0]);
    } catch {
      // gone already, or not ours to remove
    }
  }
  const why = report.window_method === 'missing'
    ? `no window 0x${(report.window || 0).toString(16)}`
    : 'nothing was read from the X server: it did not answer, the region lies outside the ' +
      "screen, or the screen's pixels cannot be read";
  throw new KavrixError('kavrix_screenshot', 0,
    `${why}; the picture would be the test pattern (testPattern: true takes it)`);
}

function exists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// ------------------------------------------------------------------ calls

// The library's version text, e.g. "1.0.0".
function version() {
  return syncCall().version();
}

// What there is to capture: { displays: [{ index, width, height, refresh_hz }],
// capture_method: 'x11', can_audio: true }, and more keys where the library
// gives them.
function probe() {
  const lib = syncCall();
  const out = [null];
  const rc = lib.probe(out);
  if (rc !== 0) fail(lib, 'kavrix_probe', rc);
  return JSON.parse(out[0]);
}

// Writes a screenshot into the file `file`. Options: display (screen number),
// region ([x, y, w, h] or { x, y, w, h }, clipped to the screen), monitor
// (index or name), window (X window id, 1 to 0x1fffffff), cursor (draw the
// pointer), pngLevel (0 stored, the default, to 9), quality (1 to 100 for
// .jpg/.jpeg names), testPattern (the moving test pattern, 1920x1080, no X
// server asked). Returns { ok, output, width, height, size_bytes, source };
// source is 'x11', or 'pattern' with testPattern: true. Throws KavrixError
// when the library refuses (no such screen or monitor, the file cannot be
// written), and (code 0) when no pixel came from an X server (none answers,
// the window does not exist, the region lies outside the screen) and
// testPattern was not asked for.
function screenshot(file, options) {
  const args = screenshotArgs(file, options);
  const lib = syncCall();
  const out = [null];
  const existed = exists(args[0]);
  const rc = lib.screenshot(...args, out);
  if (rc !== 0) fail(lib, 'kavrix_screenshot', rc);
  return screenshotResult(out[0], args, existed);
}

// screenshot() on a worker thread: resolves to the report, rejects with the
// TypeError, RangeError or KavrixError that screenshot() would throw.
async function screenshotAsync(file, options) {
  const args = screenshotArgs(file, options);
  const out = [null];
  const existed = exists(args[0]);
  return queued('screenshot', [...args, out], (rc, lib) => {
    if (rc !== 0) fail(lib, 'kavrix_screenshot', rc);
    return screenshotResult(out[0], args, existed);
  });
}

// ------------------------------------------------------------------ recordings

const isGifName = (file) => file.toLowerCase().endsWith('.gif');

// The file name and options text of a recording.
function recordingArgs(file, options) {
  filePath(file);
  const opts = optionsOf(options, RECORDING_OPTIONS, 'recording');
  const byName = isGifName(file);
  if (opts.gif === true && !byName) throw new RangeError('gif: true needs a file name ending in .gif');
  if (opts.gif === false && byName) {
    throw new RangeError('a .gif file name is always an animated GIF; leave gif out or name another container');
  }
  if (byName) opts.gif = true;
  else delete opts.gif;
  return [file, JSON.stringify(opts)];
}

// A recording running in the background from construction to stop(). The
// file's extension picks the container (.mp4, .mkv, ...); a name ending in
// .gif makes an animated GIF (converted by the ffmpeg program when stopped),
// as gif: true does, and gif: true needs such a name. Options: fps (1 to 120,
// default 30), bitrateKbps (101 and more, default 8000), gif, and display,
// region, monitor, window, cursor, testPattern as for screenshot(). A
// monitor or window that is not there is refused here (KavrixError, code
// -2), before any file is made. A recording of which no frame came from an
// X server (none answers, the region lies outside the screen) throws
// RecordingError when stopped unless testPattern was asked for; its file is
// kept.
class Recording {
  #testPattern;

  constructor(file, options) {
    const args = recordingArgs(file, options);
    this.#testPattern = JSON.parse(args[1]).test_pattern === true;
    this.path = file;
    this.result = null;
    this.stopping = null;
    const lib = syncCall();
    const job = [0];
    const rc = lib.start(...args, job);
    if (rc !== 0) fail(lib, 'kavrix_start', rc);
    this.job = job[0];
  }

  // Records while `body(recording)` runs (awaited), then stops with
  // stopAsync(), also when the body throws; resolves to the stop report. A
  // failed recording rejects with RecordingError, unless the body threw,
  // whose error then wins (the report is in `recording.result`).
  static async run(file, options, body) {
    const rec = new Recording(file, options);
    let bodyFailed = false;
    try {
      await body(rec);
    } catch (e) {
      bodyFailed = true;
      throw e;
    } finally {
      try {
        await rec.stopAsync();
      } catch (e) {
        if (!bodyFailed || !(e instanceof RecordingError)) throw e;  // eslint-disable-line no-unsafe-finally
      }
    }
    return rec.result;
  }

  // True until the file is finished.
  get running() {
    return this.result === null;
  }

  // { progress_percent, elapsed_s, size_mb, dropped_frames }. Throws
  // RecordingError once the recording has failed (stop it all the same, to
  // free its slot), KavrixError once it has been stopped.
  status() {
    if (this.result !== null || this.stopping) {
      throw new KavrixError('kavrix_status', -1, 'the recording has been stopped');
    }
    const lib = syncCall();
    const out = [null];
    const rc = lib.status(this.job, out);
    if (rc !== 0) fail(lib, 'kavrix_status', rc);
    const report = JSON.parse(out[0]);
    if ('error' in report) throw new RecordingError('kavrix_status', this.path, report);
    return report;
  }

  #finished() {
    if ('error' in this.result) throw new RecordingError('kavrix_stop', this.path, this.result);
    if (this.result.source === 'pattern' && !this.#testPattern) {
      throw new RecordingError('kavrix_stop', this.path, this.result, PATTERN_RECORDING);
    }
    return this.result;
  }

  #keep(rc, lib, out) {
    if (rc !== 0) fail(lib, 'kavrix_stop', rc);
    this.result = JSON.parse(out[0]);
    return this.#finished();
  }

  // Stops, waits until the file is finished (blocking the thread: a GIF takes
  // about as long as the recording to convert) and returns
  // { output, size_mb, duration_s, frames, dropped_frames, source }, also kept
  // as `result`; a second call returns the same report. Throws
  // RecordingError when the report carries an error, or is the test pattern
  // without testPattern (the recording is stopped all the same).
  stop() {
    if (this.result !== null) return this.#finished();
    if (this.stopping) throw new Error('kavrix: stopAsync() of this recording is still running; await it');
    const lib = syncCall();
    const out = [null];
    return this.#keep(lib.stop(this.job, out), lib, out);
  }

  // stop() on a worker thread, so that the event loop goes on while the file
  // is finished. Resolves to the stop report, rejects with RecordingError; a
  // second call gets the same outcome.
  stopAsync() {
    if (this.result !== null) return new Promise((resolve) => resolve(this.#finished()));
    if (!this.stopping) {
      const out = [null];
      this.stopping = queued('stop', [this.job, out], (rc, lib) => this.#keep(rc, lib, out));
    }
    return this.stopping;
  }

  [Symbol.for('nodejs.util.inspect.custom')]() {
    return `Recording { path: '${this.path}', job: ${this.job}, ${this.running ? 'running' : 'stopped'} }`;
  }
}

// `using rec = new Recording(...)` stops at the end of the block, and
// `await using` stops with stopAsync(); a failed recording throws there.
if (typeof Symbol.dispose === 'symbol') {
  Recording.prototype[Symbol.dispose] = function dispose() {
    this.stop();
  };
}
if (typeof Symbol.asyncDispose === 'symbol') {
  Recording.prototype[Symbol.asyncDispose] = async function asyncDispose() {
    await this.stopAsync();
  };
}

// ------------------------------------------------------------------ raw PNG writer

function bytesOf(pixels) {
  if (Buffer.isBuffer(pixels) || pixels instanceof Uint8Array) return pixels;
  if (ArrayBuffer.isView(pixels)) return new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.byteLength);
  if (pixels instanceof ArrayBuffer) return new Uint8Array(pixels);
  throw new TypeError('pixels must be a Buffer, a TypedArray, a DataView or an ArrayBuffer');
}

// Writes 32-bit pixels as an uncompressed PNG file. order 'rgba' or 'bgra';
// stride is the distance in bytes between row starts, 0 for width * 4. Alpha
// is kept exactly.
function writePng(file, width, height, pixels, { order = 'rgba', stride = 0 } = {}) {
  filePath(file);
  if (order !== 'rgba' && order !== 'bgra') throw new RangeError(`order must be 'rgba' or 'bgra', not '${order}'`);
  width = int('width', width, -(2 ** 31), INT32_MAX);
  height = int('height', height, -(2 ** 31), INT32_MAX);
  stride = int('stride', stride, -(2 ** 31), INT32_MAX);
  const bytes = bytesOf(pixels);
  const row = stride > 0 ? stride : width * 4;
  const needed = width > 0 && height > 0 ? row * (height - 1) + width * 4 : 0;
  if (bytes.byteLength < needed) {
    throw new RangeError(`pixels hold ${bytes.byteLength} bytes; ${width}x${height} with stride ${row} needs ${needed}`);
  }
  const name = `write_png_${order}`;
  const lib = syncCall();
  koffi.errno(0);
  const rc = lib[name](file, width, height, bytes, stride);
  const reason = koffi.errno();  // the library leaves the cause of -2 and -3 in errno
  if (rc !== 0) {
    let message = PNG_CODES[rc] || 'unknown failure';
    if ((rc === -2 || rc === -3) && reason > 0) message += ` (${util.getSystemErrorName(-reason)})`;
    throw new KavrixError(name, rc, message);
  }
}

module.exports = {
  KavrixError, RecordingError, Recording, load, probe, screenshot, screenshotAsync, version, writePng,
};
// For the binding's own tests: the arguments each call would pass.
Object.defineProperty(module.exports, '_argumentsOf', {
  value: { screenshot: screenshotArgs, recording: recordingArgs },
});
