'use strict';
// Screen capture for X11 desktops: a koffi binding of libkavrix for Node and
// Electron hosts.
//
//   const kavrix = require('kavrix');
//   console.log(kavrix.probe().displays[0]);
//   kavrix.screenshot('shot.png', { region: [0, 0, 640, 480] });
//   const rec = new kavrix.Recording('clip.mp4', { fps: 30 });
//   ... rec.status() ...
//   console.log(rec.stop());
//
// The library is found, in this order, by the path given to load(), by the
// environment variable KAVRIX_LIBRARY, or by the system's search for
// libkavrix.so.1 (LD_LIBRARY_PATH, the ldconfig cache, the standard
// directories).
//
// Every call is synchronous and the library wants one call at a time: calls
// from one JavaScript thread are serialised by nature. The library is one per
// process, so use it from one thread only (the main thread, or a single
// worker), and from no other binding meanwhile. Each report is copied into a
// JavaScript value before the call returns, so it never changes afterwards.

const koffi = require('koffi');

class KavrixError extends Error {
  // fn: the library function that failed; code: its return code; lastError:
  // the library's last-error text (or the meaning of a PNG writer's code).
  constructor(fn, code, lastError) {
    super(`${fn} failed (code ${code}): ${lastError}`);
    this.name = 'KavrixError';
    this.function = fn;
    this.code = code;
    this.lastError = lastError;
  }
}

const PNG_CODES = {
  '-1': 'invalid argument',
  '-2': 'the file cannot be created',
  '-3': 'the file could not be written completely',
  '-4': 'out of memory',
  '-5': 'out of memory',
};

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

function open(libraryPath) {
  if (libraryPath) return { lib: koffi.load(libraryPath), path: libraryPath };
  const fromEnv = process.env.KAVRIX_LIBRARY;
  if (fromEnv) return { lib: koffi.load(fromEnv), path: fromEnv };
  for (const name of ['libkavrix.so.1', 'libkavrix.so']) {
    try {
      return { lib: koffi.load(name), path: name };
    } catch {
      // try the next name
    }
  }
  throw new Error('libkavrix not found: pass its path to load(), set KAVRIX_LIBRARY, ' +
                  'or install it where the system looks (or add its directory to LD_LIBRARY_PATH)');
}

// Loads the library and returns the path or name it was loaded by. Without a
// path an already loaded library is kept; with one, that file is used from
// then on.
function load(libraryPath) {
  if (!api || libraryPath) {
    const { lib, path } = open(libraryPath);
    api = declare(lib);
    api.path = path;
  }
  return api.path;
}

function library() {
  if (!api) load();
  return api;
}

function fail(fn, code) {
  throw new KavrixError(fn, code, library().lastError());
}

function optionsText(display = 0, region = null, extra = {}) {
  const options = { display: Math.trunc(display) };
  if (region != null) {
    const [x, y, w, h] = Array.isArray(region) ? region : [region.x, region.y, region.w, region.h];
    options.region = { x: Math.trunc(x), y: Math.trunc(y), w: Math.trunc(w), h: Math.trunc(h) };
  }
  for (const [key, value] of Object.entries(extra)) {
    if (value !== undefined && value !== null && value !== false) options[key] = value;
  }
  return JSON.stringify(options);
}

// The library's version text, e.g. "1.0.0".
function version() {
  return library().version();
}

// What there is to capture: { displays: [{ index, width, height, refresh_hz }],
// capture_method: 'x11', can_audio: true }.
function probe() {
  const out = [null];
  const rc = library().probe(out);
  if (rc !== 0) fail('kavrix_probe', rc);
  return JSON.parse(out[0]);
}

// Writes a PNG screenshot of screen `display`, or of `region` ([x, y, w, h] or
// { x, y, w, h }) of it, clipped to the screen. Returns
// { ok, output, width, height, size_bytes, source }; source is 'x11', or
// 'pattern' when the file holds the test pattern.
function screenshot(path, { display = 0, region = null } = {}) {
  const out = [null];
  const rc = library().screenshot(String(path), optionsText(display, region), out);
  if (rc !== 0) fail('kavrix_screenshot', rc);
  return JSON.parse(out[0]);
}

// A recording running in the background from construction to stop(). The
// file's extension picks the container (.mp4, .mkv, ...); gif: true makes an
// animated GIF (converted by the ffmpeg program when stopped). fps 1 to 120
// (default 30), bitrateKbps above 100 (default 8000). stop() blocks until
// the file is finished.
class Recording {
  constructor(path, { fps, bitrateKbps, display = 0, region = null, gif = false } = {}) {
    this.path = String(path);
    this.result = null;
    const options = optionsText(display, region, { fps, bitrate_kbps: bitrateKbps, gif: !!gif });
    const job = [0];
    const rc = library().start(this.path, options, job);
    if (rc !== 0) fail('kavrix_start', rc);
    this.job = job[0];
  }

  // Records while `body(recording)` runs (awaited), then stops, also when it
  // throws; resolves to the stop report.
  static async run(path, options, body) {
    const rec = new Recording(path, options);
    try {
      await body(rec);
    } finally {
      rec.stop();
    }
    return rec.result;
  }

  get running() {
    return this.result === null;
  }

  // { progress_percent, elapsed_s, size_mb, dropped_frames }, and error with
  // the recording's own message once it has failed.
  status() {
    if (this.result !== null) throw new KavrixError('kavrix_status', -1, 'the recording has been stopped');
    const out = [null];
    const rc = library().status(this.job, out);
    if (rc !== 0) fail('kavrix_status', rc);
    return JSON.parse(out[0]);
  }

  // { output, size_mb, duration_s, frames, dropped_frames, source } and error
  // when the recording failed (no file could be written), also kept as
  // `result`; a second call returns the same report.
  stop() {
    if (this.result !== null) return this.result;
    const out = [null];
    const rc = library().stop(this.job, out);
    if (rc !== 0) fail('kavrix_stop', rc);
    this.result = JSON.parse(out[0]);
    return this.result;
  }
}

if (typeof Symbol.dispose === 'symbol') {
  Recording.prototype[Symbol.dispose] = function dispose() {
    this.stop();
  };
}

function bytesOf(pixels) {
  if (Buffer.isBuffer(pixels) || pixels instanceof Uint8Array) return pixels;
  if (ArrayBuffer.isView(pixels)) return new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.byteLength);
  if (pixels instanceof ArrayBuffer) return new Uint8Array(pixels);
  throw new TypeError('pixels must be a Buffer, a TypedArray, a DataView or an ArrayBuffer');
}

// Writes 32-bit pixels as an uncompressed PNG file. order 'rgba' or 'bgra';
// stride is the distance in bytes between row starts, 0 for width * 4. Alpha
// is kept exactly.
function writePng(path, width, height, pixels, { order = 'rgba', stride = 0 } = {}) {
  if (order !== 'rgba' && order !== 'bgra') throw new RangeError(`order must be 'rgba' or 'bgra', not '${order}'`);
  const bytes = bytesOf(pixels);
  const row = stride > 0 ? stride : width * 4;
  const needed = width > 0 && height > 0 ? row * (height - 1) + width * 4 : 0;
  if (bytes.byteLength < needed) {
    throw new RangeError(`pixels hold ${bytes.byteLength} bytes; ${width}x${height} with stride ${row} needs ${needed}`);
  }
  const name = `write_png_${order}`;
  const rc = library()[name](String(path), width, height, bytes, stride);
  if (rc !== 0) throw new KavrixError(name, rc, PNG_CODES[rc] || 'unknown failure');
}

module.exports = { KavrixError, Recording, load, probe, screenshot, version, writePng };
