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
//   const g = new kavrix.Grabber({ display: ':1' });     // frames into memory
//   const { width, height, data } = g.grab();
//   g.close();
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
// meanwhile. Grabbers are apart from this: each has a queue of its own (see
// Grabber).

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
    api.lib = lib;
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

// An X window id: a number, or its text in 0x hex or decimal as the kavrix
// program takes it ('0x4003de', '4195294'). X ids have 29 bits.
function windowId(value) {
  if (typeof value === 'string') {
    const text = value.trim();
    if (!/^(0[xX][0-9a-fA-F]+|[0-9]+)$/.test(text)) {
      throw new TypeError(`window '${value}' is not an X window id (0x1 to 0x1fffffff) such as '0x3c00007' or 62914567`);
    }
    value = /^0[xX]/.test(text) ? parseInt(text.slice(2), 16) : parseInt(text, 10);
  }
  return int('window', value, 1, 0x1fffffff);
}

// A recording's frame rate mode: 'constant' (the default) or 'variable'.
function frameRateMode(value) {
  if (typeof value !== 'string') throw new TypeError(`frameRateMode must be a string, not ${describe(value)}`);
  if (value !== 'constant' && value !== 'variable') {
    throw new RangeError(`frameRateMode must be 'constant' or 'variable', not '${value}'`);
  }
  return value;
}

// The sound track: 'silent', 'none', 'system', 'mic', 'both' or a sound
// source's name (1 to 255 bytes of UTF-8, no zero byte).
// The encoder's speed step; the library refuses a name it does not know.
function preset(value) {
  if (typeof value !== 'string') {
    throw new TypeError(`preset must be a string, not ${describe(value)}`);
  }
  return value;
}

function audio(value) {
  if (typeof value !== 'string') {
    throw new TypeError(`audio must be a string, not ${describe(value)}`);
  }
  const bytes = Buffer.byteLength(value, 'utf8');
  if (bytes === 0 || bytes > 255 || value.includes('\0')) {
    throw new RangeError("audio must be 'silent', 'none', 'system', 'mic', 'both' or a source " +
                         'name of 1 to 255 bytes without a zero byte');
  }
  return value;
}

// Option keys of the bindings, their check, and the key in the options text.
const COMMON = {
  display: (v) => ['display', int('display', v, 0, INT32_MAX)],
  region: (v) => ['region', region(v)],
  monitor: (v) => ['monitor', monitor(v)],
  window: (v) => ['window', windowId(v)],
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
  frameRateMode: (v) => ['frame_rate_mode', frameRateMode(v)],
  replayS: (v) => ['replay_s', int('replayS', v, 1, 600)],
  frameTimes: (v) => ['frame_times', bool('frameTimes', v)],
  audio: (v) => ['audio', audio(v)],
  crf: (v) => ['crf', int('crf', v, 0, 63)],
  preset: (v) => ['preset', preset(v)],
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
    if ((name === 'test_pattern' || name === 'frame_times') && !checked) continue;
    options[name] = checked;
  }
  return options;
}

// PNG files are compressed at level 1 unless pngLevel says otherwise, as the
// kavrix program writes them (the library's own default is 0, stored).
function screenshotArgs(file, options) {
  const text = optionsOf(options, SCREENSHOT_OPTIONS, 'screenshot');
  if (!('png_level' in text)) text.png_level = 1;
  return [filePath(file), JSON.stringify(text)];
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
// (index or name), window (X window id, 1 to 0x1fffffff, or its text
// '0x4003de'), cursor (draw the pointer), pngLevel (0 stored, as large as the
// raw pixels, to 9; 1 by default, as the kavrix program), quality (1 to 100 for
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

// The file name and options text of a recording. With replayS, no file
// name (undefined, null or '') records into memory alone.
function recordingArgs(file, options) {
  const opts = optionsOf(options, RECORDING_OPTIONS, 'recording');
  const replay = opts.replay_s !== undefined;
  if (replay && (file === undefined || file === null)) file = '';
  filePath(file);
  const byName = isGifName(file);
  if (opts.gif === true && !byName) throw new RangeError('gif: true needs a file name ending in .gif');
  if (opts.gif === false && byName) {
    throw new RangeError('a .gif file name is always an animated GIF; leave gif out or name another container');
  }
  if (byName) opts.gif = true;
  else delete opts.gif;
  if (replay && byName) throw new RangeError('replayS does not apply to a GIF recording');
  if (opts.frame_times && file === '') {
    throw new RangeError('frameTimes: true needs a file name: a recording into memory alone writes no frame times');
  }
  return [file, JSON.stringify(opts)];
}

// The recording controls of the loaded library, declared on first use so
// that a library without them still serves the other calls.
function controlsLibrary() {
  const lib = library();
  if (!lib.saveReplay) {
    const f = (prototype) => {
      try {
        return lib.lib.func(prototype);
      } catch (e) {
        throw new Error(`the libkavrix loaded from '${lib.path}' (version ${lib.version()}) has no recording ` +
                        `controls: ${e.message}`);
      }
    };
    const pause = f('int32_t kavrix_pause(int32_t job)');
    const resume = f('int32_t kavrix_resume(int32_t job)');
    const mark = f('int32_t kavrix_mark(int32_t job, const char *title)');
    const saveReplay = f('int32_t kavrix_save_replay(int32_t job, const char *path, _Out_ const char **out_json)');
    Object.assign(lib, { pause, resume, mark, saveReplay });
  }
  return lib;
}

function replayPath(file) {
  filePath(file);
  if (file === '') throw new RangeError('path must not be empty');
  return file;
}

// A recording running in the background from construction to stop(). The
// file's extension picks the container (.mp4, .mkv, ...); a name ending in
// .gif makes an animated GIF (converted by the ffmpeg program when stopped),
// as gif: true does, and gif: true needs such a name. Options: fps (1 to 120,
// default 30), bitrateKbps (101 and more, default 8000), gif, frameRateMode
// ('constant', the default, or 'variable': a picture only where the screen
// changed, the file as long all the same), and display,
// region, monitor, window, cursor, testPattern as for screenshot();
// replayS (1 to 600: the last N seconds kept in memory for saveReplay();
// with it, a file name of undefined, null or '' records into memory alone
// and writes no file) and frameTimes (true: one JSON line per encoded
// picture in FILE.frames.jsonl beside the file). A monitor or window that is
// not there is refused here (KavrixError, code -2), before any file is made.
// A recording of which no frame came from an X server (none answers, the
// region lies outside the screen) throws RecordingError when stopped unless
// testPattern was asked for; its file is kept.
class Recording {
  #testPattern;
  #paused = false;

  constructor(file, options) {
    const args = recordingArgs(file, options);
    this.#testPattern = JSON.parse(args[1]).test_pattern === true;
    this.path = args[0];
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

  // The library's status report as it is, error and all.
  #statusReport() {
    if (this.result !== null || this.stopping) {
      throw new KavrixError('kavrix_status', -1, 'the recording has been stopped');
    }
    const lib = syncCall();
    const out = [null];
    const rc = lib.status(this.job, out);
    if (rc !== 0) fail(lib, 'kavrix_status', rc);
    return JSON.parse(out[0]);
  }

  // { progress_percent, elapsed_s, size_mb, dropped_frames, frames }, with
  // paused: true while paused and replay_mb for a replay recording;
  // elapsed_s counts recorded time only, frames the pictures encoded so far. Throws RecordingError once the
  // recording has failed (stop it all the same, to free its slot),
  // KavrixError once it has been stopped.
  status() {
    const report = this.#statusReport();
    if ('error' in report) throw new RecordingError('kavrix_status', this.path, report);
    return report;
  }

  // The library with its recording controls, for a recording not stopped.
  #control(fn) {
    if (this.result !== null || this.stopping) throw new KavrixError(fn, codes.ARGUMENT, 'the recording has been stopped');
    syncCall();
    return controlsLibrary();
  }

  #pauseOrResume(fn, name, pause) {
    const lib = this.#control(fn);
    const rc = lib[name](this.job);
    if (rc === codes.STATE) this.#paused = pause;  // it is so already
    if (rc !== 0) fail(lib, fn, rc);
    this.#paused = pause;
  }

  // Pauses: nothing is captured or encoded until resume(), and the file's
  // time line leaves no gap for the pause. Throws KavrixError: codes.STATE
  // when paused already, codes.NOT_RUNNING when the recording has ended
  // (failed), codes.ARGUMENT once stopped.
  pause() {
    this.#pauseOrResume('kavrix_pause', 'pause', true);
  }

  // Resumes a paused recording where it left off; throws as pause() does
  // (codes.STATE when it is not paused).
  resume() {
    this.#pauseOrResume('kavrix_resume', 'resume', false);
  }

  // True between pause() and resume(); false once stopped.
  get paused() {
    return this.#paused;
  }

  // Sets a chapter mark titled `title` at the recorded time of now (while
  // paused, at the resume point). MP4, MOV, Matroska and WebM files carry
  // the marks as chapters; the stop report counts them in `marks`. The
  // library keeps 255 bytes of the title's UTF-8 at most, cut at a
  // character, and 1000 marks a recording (codes.ARGUMENT past that).
  mark(title) {
    if (typeof title !== 'string') throw new TypeError(`title must be a string, not ${describe(title)}`);
    if (title === '') throw new RangeError('title must not be empty');
    if (title.includes('\0')) throw new TypeError('title must not contain a NUL character');
    const lib = this.#control('kavrix_mark');
    const rc = lib.mark(this.job, title);
    if (rc !== 0) fail(lib, 'kavrix_mark', rc);
  }

  // Writes the last replayS seconds (from the key picture at or before that
  // point) into `file` while the recording goes on, blocking the thread
  // until it is written, and returns { output, size_mb, duration_s, frames }.
  // The extension picks the container (.mp4, .mov, .mkv, .webm); an existing
  // file is replaced only by a whole one. Throws KavrixError:
  // codes.NO_REPLAY for a recording started without replayS, codes.WRITE
  // when the file could not be written (nothing is left at its path),
  // codes.NOT_RUNNING when the recording has ended, codes.ARGUMENT once
  // stopped.
  saveReplay(file) {
    replayPath(file);
    const lib = this.#control('kavrix_save_replay');
    const out = [null];
    const rc = lib.saveReplay(this.job, file, out);
    if (rc !== 0) fail(lib, 'kavrix_save_replay', rc);
    return JSON.parse(out[0]);
  }

  // saveReplay() on a worker thread, queued after every earlier
  // asynchronous call, so that the event loop goes on while the file is
  // written; rejects as saveReplay() throws.
  async saveReplayAsync(file) {
    replayPath(file);
    if (this.result !== null || this.stopping) {
      throw new KavrixError('kavrix_save_replay', codes.ARGUMENT, 'the recording has been stopped');
    }
    controlsLibrary();
    const out = [null];
    return queued('saveReplay', [this.job, file, out], (rc, lib) => {
      if (rc !== 0) fail(lib, 'kavrix_save_replay', rc);
      return JSON.parse(out[0]);
    });
  }

  // The memory the replay buffer holds, in MiB (from the status report),
  // or null for a recording without replayS and once stopped.
  get replayMb() {
    if (this.result !== null || this.stopping) return null;
    const value = this.#statusReport().replay_mb;
    return value === undefined ? null : value;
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
    this.#paused = false;
    return this.#finished();
  }

  // Stops, waits until the file is finished (blocking the thread: a GIF takes
  // about as long as the recording to convert) and returns
  // { output, size_mb, duration_s, frames, dropped_frames, source } (and
  // marks when marks were set), also kept as `result`; a paused recording
  // is finished as well; a second call returns the same report. Throws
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

// ------------------------------------------------------------------ grabbers

// The codes of the grabber functions, kavrix_windows and the recording
// controls (KAVRIX_E_* in kavrix.h), as KavrixError's `code`.
const codes = Object.freeze({
  ARGUMENT: -1, TARGET: -2, MEMORY: -3, NO_SERVER: -5, SERVER_LOST: -6, HANDLE: -7, CLOSED: -8,
  BUFFER: -9, OTHER_PROCESS: -10, NO_DAMAGE: -11, NOT_RUNNING: -12, STATE: -13, NO_REPLAY: -14,
  WRITE: -15,
});

// Pixel orders by name: the library's format and the bytes of a pixel.
const ORDERS = { bgra: [0, 4], rgba: [1, 4], rgb: [2, 3] };
const ORDER_NAMES = ['bgra', 'rgba', 'rgb'];
const GRAB_ALWAYS = 1;
const MOST_BYTES_PER_PIXEL = 4;

// struct kavrix_frame and struct kavrix_rect of kavrix.h, field for field.
// Anonymous for koffi, so that two copies of this file can share one koffi.
const kavrixFrame = koffi.struct({
  pixels: 'const uint8_t *',
  width: 'int32_t',
  height: 'int32_t',
  stride: 'int32_t',
  pixel_format: 'int32_t',
  changed: 'int32_t',
  change_count: 'int32_t',
  resized: 'int32_t',
  x: 'int32_t',
  y: 'int32_t',
  from_screen: 'int32_t',
  sequence: 'int64_t',
});
const kavrixRect = koffi.struct({ x: 'int32_t', y: 'int32_t', width: 'int32_t', height: 'int32_t' });
const RECT_SIZE = koffi.sizeof(kavrixRect);

// The grabber functions of the loaded library, declared on first use so that
// a library without them still serves the other calls.
function grabberLibrary() {
  const lib = library();
  if (!lib.grabbers) {
    const f = (name, ret, args) => {
      try {
        return lib.lib.func(name, ret, args);
      } catch (e) {
        throw new Error(`the libkavrix loaded from '${lib.path}' (version ${lib.version()}) has no grabbers: ` +
                        e.message);
      }
    };
    const framePtr = koffi.out(koffi.pointer(kavrixFrame));
    lib.grabbers = {
      open: f('kavrix_grabber_open', 'int32_t', ['const char *', koffi.out(koffi.pointer('int32_t'))]),
      grab: f('kavrix_grabber_grab', 'int32_t', ['int32_t', 'int32_t', 'int32_t', framePtr]),
      grabInto: f('kavrix_grabber_grab_into', 'int32_t',
        ['int32_t', 'int32_t', 'int32_t', 'void *', 'int64_t', 'int32_t', framePtr]),
      changes: f('kavrix_grabber_changes', 'int32_t',
        ['int32_t', 'void *', 'int32_t', koffi.out(koffi.pointer('int32_t'))]),
      wait: f('kavrix_grabber_wait', 'int32_t', ['int32_t', 'int32_t']),
      info: f('kavrix_grabber_info', 'int32_t', ['int32_t', koffi.out(koffi.pointer('const char *'))]),
      close: f('kavrix_grabber_close', 'int32_t', ['int32_t']),
      windows: f('kavrix_windows', 'int32_t', ['const char *', koffi.out(koffi.pointer('const char *'))]),
    };
  }
  return lib;
}

// The X display and screen of a grabber or of windows(): `display` is an X
// display name (':1', ':0.1', 'host:2'), or, as in the other calls, a screen
// number; `screen` is the screen number.
function serverOptions(given, options) {
  const { display, screen } = given;
  if (typeof display === 'string') {
    if (display === '' || display.includes('\0')) throw new RangeError('display must be a non-empty name without NUL');
    options.x_display = display;
  } else if (display !== undefined && display !== null) {
    if (typeof display !== 'number') {
      throw new TypeError(`display must be an X display name (':1') or a screen number, not ${describe(display)}`);
    }
    options.display = int('display', display, 0, INT32_MAX);
  }
  if (screen !== undefined && screen !== null) {
    if ('display' in options) throw new TypeError('give the screen number as screen or as display, not both');
    options.display = int('screen', screen, 0, INT32_MAX);
  }
  return options;
}

function checkedObject(given, known, what) {
  if (given === undefined || given === null) return {};
  if (typeof given !== 'object' || Array.isArray(given)) {
    throw new TypeError(`${what} options must be an object, not ${describe(given)}`);
  }
  for (const key of Object.keys(given)) {
    if (!known.includes(key)) throw new TypeError(`unknown ${what} option '${key}' (known: ${known.join(', ')})`);
  }
  return given;
}

const GRABBER_KEYS = ['display', 'screen', 'region', 'monitor', 'window', 'cursor', 'testPattern'];

// The options text of a grabber.
function grabberArgs(given) {
  given = checkedObject(given, GRABBER_KEYS, 'grabber');
  const options = serverOptions(given, {});
  for (const key of ['region', 'monitor', 'window', 'cursor', 'testPattern']) {
    const value = given[key];
    if (value === undefined || value === null) continue;
    const [name, checked] = COMMON[key](value);
    if (name === 'test_pattern' && !checked) continue;
    options[name] = checked;
  }
  return JSON.stringify(options);
}

// [format, bytes a pixel, flags, copy] of a grab's options.
function grabArgs(given) {
  const { copy = false, order = 'bgra', always = false } = checkedObject(given, ['copy', 'order', 'always'], 'grab');
  if (typeof order !== 'string') throw new TypeError(`order must be 'bgra', 'rgba' or 'rgb', not ${describe(order)}`);
  if (!Object.prototype.hasOwnProperty.call(ORDERS, order)) {
    throw new RangeError(`order must be 'bgra', 'rgba' or 'rgb', not '${order}'`);
  }
  const [format, bpp] = ORDERS[order];
  return [format, bpp, bool('always', always) ? GRAB_ALWAYS : 0, bool('copy', copy)];
}

function grabFail(lib, fn, code) {
  const text = lib.lastError();
  throw new KavrixError(fn, code, text || `code ${code}`);
}

const closedError = (fn) => new KavrixError(fn, codes.CLOSED, 'the grabber has been closed');

// The library's grabber behind a Grabber. Lent frames are views of its
// memory, so it is closed once the Grabber is done with it (closed, or
// collected unclosed) and no view of its memory is left.
class LibraryGrabber {
  constructor(handle, close) {
    this.handle = handle;
    this.views = 0;             // views handed out and not yet collected
    this.released = false;      // the Grabber is done with it
    this.shut = false;
    this.close = close;         // of the library that opened it, whatever load() does later
  }

  // The Grabber is done with it: closes it now (returning the library's
  // code), or once the last view is collected (returning 0).
  release() {
    this.released = true;
    return this.views === 0 ? this.#shutNow() : 0;
  }

  viewGone() {
    this.views -= 1;
    if (this.released && this.views === 0) this.#shutNow();
  }

  #shutNow() {
    if (this.shut) return 0;
    this.shut = true;
    return this.close(this.handle);
  }
}

const quietly = (fn) => (owner) => {
  try {
    fn(owner);
  } catch {
    // the library is gone with the process
  }
};
// Grabbers dropped unclosed, and views of lent frames: each collection may
// be the last use of a library grabber.
const unclosed = new FinalizationRegistry(quietly((owner) => owner.release()));
const lentViews = new FinalizationRegistry(quietly((owner) => owner.viewGone()));

// Whether memory at a pointer can be viewed without a copy: not where the
// runtime forbids external buffers (Electron), and grabs copy there.
let viewsWork = null;
function canLend() {
  if (viewsWork === null) {
    const probe = koffi.alloc('uint8_t', 1);
    try {
      koffi.view(probe, 1);
      viewsWork = true;
    } catch {
      viewsWork = false;
    } finally {
      koffi.free(probe);
    }
  }
  return viewsWork;
}

// Reads one source of a screen (the whole screen, a region, a monitor or a
// window) into memory again and again over one X connection and one shared
// memory segment. Options: display (an X display name such as ':1' or
// ':0.1'; default DISPLAY, else ':99', else ':0'; a number is taken as the
// screen, as in the other calls), screen (the screen number; default the one
// the display name gives, else 0), region, monitor, window, cursor and
// testPattern as for screenshot(). Without testPattern a grabber never gives
// the test pattern: where no X server answers the constructor throws
// KavrixError (code codes.NO_SERVER), and grabs after the server went away
// throw codes.SERVER_LOST. Close it when done (close() or `using`).
//
// One grabber takes one call at a time: its ...Async calls run one after the
// other on a worker thread, and while one is queued or running a synchronous
// call of the same grabber throws; other grabbers, and the other calls of
// the package, go on meanwhile.
class Grabber {
  #handle;
  #owner;                       // the LibraryGrabber
  #closed = false;
  #busy = 0;                    // asynchronous calls queued or running
  #tail = Promise.resolve();
  #views = new Map();           // 'address:length' -> the Buffer over the lent memory there
  #buffer = null;               // the reused memory of grabs without copy where views cannot be made
  #size = 0;                    // bytes of the source at 4 a pixel, as last known

  constructor(options) {
    const text = grabberArgs(options);
    const lib = grabberLibrary();
    const out = [0];
    const rc = lib.grabbers.open(text, out);
    if (rc !== 0) grabFail(lib, 'kavrix_grabber_open', rc);
    this.#handle = out[0];
    this.#owner = new LibraryGrabber(this.#handle, lib.grabbers.close);
    unclosed.register(this, this.#owner, this);
    this.#learnSize(lib);
  }

  // The library's handle.
  get handle() {
    return this.#handle;
  }

  // True once close() was called.
  get closed() {
    return this.#closed;
  }

  #enter(fn) {
    if (this.#closed) throw closedError(fn);
    if (this.#busy > 0) {
      throw new Error('kavrix: an asynchronous call of this grabber is still running; await it before ' +
                      'a synchronous call (a grabber takes one call at a time)');
    }
    return grabberLibrary();
  }

  // Runs `job(lib)` (an async function making this grabber's library calls)
  // after every earlier asynchronous call of this grabber.
  #queue(fn, job) {
    if (this.#closed) return Promise.reject(closedError(fn));
    const lib = grabberLibrary();
    this.#busy += 1;
    const run = async () => {
      try {
        return await job(lib);
      } finally {
        this.#busy -= 1;
      }
    };
    const call = this.#tail.then(run, run);
    this.#tail = call.catch(() => {});
    return call;
  }

  // `name` of the library on koffi's worker thread; resolves to its code.
  static #off(fn, args) {
    return new Promise((resolve, reject) => {
      fn.async(...args, (err, rc) => (err ? reject(err) : resolve(rc)));
    });
  }

  #infoOf(lib) {
    const out = [null];
    const rc = lib.grabbers.info(this.#handle, out);
    if (rc !== 0) grabFail(lib, 'kavrix_grabber_info', rc);
    return JSON.parse(out[0]);
  }

  #learnSize(lib) {
    const { width, height } = this.#infoOf(lib);
    this.#size = width * height * MOST_BYTES_PER_PIXEL;
  }

  // The memory a grab fills: a fresh Buffer, or the reused one.
  #target(bpp, copy) {
    if (copy) return Buffer.allocUnsafeSlow(Math.max(1, (this.#size / MOST_BYTES_PER_PIXEL) * bpp));
    if (!this.#buffer || this.#buffer.length < this.#size) {
      this.#buffer = null;
      this.#buffer = Buffer.allocUnsafeSlow(Math.max(1, this.#size));
    }
    return this.#buffer;
  }

  #rects(lib, count) {
    if (count <= 0) return [];
    for (;;) {
      const memory = Buffer.alloc(count * RECT_SIZE);
      const got = [0];
      const rc = lib.grabbers.changes(this.#handle, memory, count, got);
      if (rc !== 0) grabFail(lib, 'kavrix_grabber_changes', rc);
      if (got[0] > count) {
        count = got[0];
        continue;
      }
      const rects = [];
      for (let i = 0; i < got[0]; i++) {
        const r = koffi.decode(memory, i * RECT_SIZE, kavrixRect);
        rects.push({ x: r.x, y: r.y, width: r.width, height: r.height });
      }
      return rects;
    }
  }

  // The Buffer over a lent frame's memory, made once for each place and
  // length of it.
  #lend(f) {
    const length = f.stride * f.height;
    const key = `${koffi.address(f.pixels)}:${length}`;
    let data = this.#views.get(key);
    if (!data) {
      const memory = koffi.view(f.pixels, length);
      lentViews.register(memory, this.#owner);
      this.#owner.views += 1;
      data = Buffer.from(memory);
      // Not kept once closed (a grab queued before close() ends after it):
      // the library's grabber goes when the frames' holders let go.
      if (!this.#closed) {
        if (this.#views.size >= 4) this.#views.clear();  // another size, or memory the library moved
        this.#views.set(key, data);
      }
    }
    return data;
  }

  #frame(lib, f, memory) {
    this.#size = f.width * f.height * MOST_BYTES_PER_PIXEL;
    const frame = {
      width: f.width,
      height: f.height,
      stride: f.stride,
      order: ORDER_NAMES[f.pixel_format],
      changed: f.changed !== 0,
    };
    if (f.changed !== -1) frame.rects = this.#rects(lib, f.change_count);
    frame.sequence = Number(f.sequence);
    frame.fromScreen = f.from_screen === 1;
    frame.resized = f.resized === 1;
    frame.x = f.x;
    frame.y = f.y;
    frame.data = memory.length === f.stride * f.height ? memory : memory.subarray(0, f.stride * f.height);
    return frame;
  }

  // One attempt: [code, frame struct, memory].
  #attempt(lib, format, bpp, flags, copy, call) {
    const memory = this.#target(bpp, copy);
    const f = {};
    return [call(lib.grabbers.grabInto, [this.#handle, format, flags, memory, memory.length, 0, f]), f, memory];
  }

  // Grabs the source: { width, height, stride, order, changed, rects,
  // sequence, fromScreen, resized, x, y, data }. `data` is a Buffer of the
  // rows, `stride` bytes apart. Without copy it is a view of the grabber's
  // own memory in the library, nothing copied (never write to it), valid
  // until the next grab or close of this grabber: after the next grab it
  // shows that grab's pixels (while the frame stays where it is, the next
  // frame's `data` is the very same Buffer). After close() the library's
  // grabber is kept while a view of it is referenced, so the view still
  // shows the last pixels; it goes once the views are collected. But a grab
  // that follows a change of the source's size or place (`resized`, a window
  // found anew) moves the frame, and the library frees the old memory:
  // reading an earlier view then may crash the process. Keep a frame with
  // copy: true or Buffer.from(data). With copy: true `data` is a Buffer of
  // its own. Where the runtime forbids views of outside memory (Electron),
  // frames without copy are copied into memory of the grabber's, reused.
  // order: 'bgra' (as the server has it, no conversion: a lent frame's
  // fourth byte is the server's, 0 on a depth-24 screen; a copy makes it
  // 255), 'rgba' or 'rgb' (3 bytes a pixel). `changed` is false when nothing changed since the
  // previous grab (nothing was read: the pixels are the previous frame's),
  // true otherwise; `rects` lists what changed, and is left out where the
  // server cannot tell (no XDamage: every grab reads). always: true reads
  // the source even when nothing changed.
  grab(options) {
    const [format, bpp, flags, copy] = grabArgs(options);
    if (!copy && canLend()) {
      const lib = this.#enter('kavrix_grabber_grab');
      const f = {};
      const rc = lib.grabbers.grab(this.#handle, format, flags, f);
      if (rc !== 0) grabFail(lib, 'kavrix_grabber_grab', rc);
      return this.#frame(lib, f, this.#lend(f));
    }
    const lib = this.#enter('kavrix_grabber_grab_into');
    for (;;) {
      const [rc, f, memory] = this.#attempt(lib, format, bpp, flags, copy, (fn, args) => fn(...args));
      if (rc === codes.BUFFER) {
        this.#learnSize(lib);
        continue;
      }
      if (rc !== 0) grabFail(lib, 'kavrix_grabber_grab_into', rc);
      return this.#frame(lib, f, memory);
    }
  }

  // grab() on a worker thread, after every earlier asynchronous call of this
  // grabber; rejects as grab() throws.
  async grabAsync(options) {
    const [format, bpp, flags, copy] = grabArgs(options);
    if (!copy && canLend()) {
      return this.#queue('kavrix_grabber_grab', async (lib) => {
        const f = {};
        const rc = await Grabber.#off(lib.grabbers.grab, [this.#handle, format, flags, f]);
        if (rc !== 0) grabFail(lib, 'kavrix_grabber_grab', rc);
        return this.#frame(lib, f, this.#lend(f));
      });
    }
    return this.#queue('kavrix_grabber_grab_into', async (lib) => {
      for (;;) {
        const [pending, f, memory] = this.#attempt(lib, format, bpp, flags, copy, Grabber.#off);
        const rc = await pending;
        if (rc === codes.BUFFER) {
          this.#learnSize(lib);
          continue;
        }
        if (rc !== 0) grabFail(lib, 'kavrix_grabber_grab_into', rc);
        return this.#frame(lib, f, memory);
      }
    });
  }

  // Frames paced on the clock, `fps` a second (default 30): an async
  // iterator whose frames are grabAsync()'s (the grab options copy, order
  // and always apply) with `missed`, the slots of the clock skipped just
  // before this frame because the previous one came late; the iterator's
  // own `missed` counts them all. It ends when the grabber is closed, or at
  // `break`.
  frames(options) {
    const given = checkedObject(options, ['fps', 'copy', 'order', 'always'], 'frames');
    const { fps = 30, ...grab } = given;
    if (typeof fps !== 'number') throw new TypeError(`fps must be a number, not ${describe(fps)}`);
    if (!(fps > 0 && fps <= 1000)) throw new RangeError(`fps must be above 0 and at most 1000, not ${fps}`);
    grabArgs(grab);
    const period = 1000 / fps;
    const grabber = this;
    let start = null;
    let slot = 0;
    let missed = 0;
    let done = false;
    return {
      get missed() {
        return missed;
      },
      async next() {
        if (done || grabber.#closed) {
          done = true;
          return { done: true, value: undefined };
        }
        let skipped = 0;
        const now = performance.now();
        if (start === null) {
          start = now;
        } else {
          const late = Math.floor((now - start) / period + 1e-9);
          skipped = Math.max(0, late - slot - 1);
          slot += 1 + skipped;
          missed += skipped;
          const wait = start + slot * period - now;
          if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
          if (done || grabber.#closed) {
            done = true;
            return { done: true, value: undefined };
          }
        }
        const frame = await grabber.grabAsync(grab);
        frame.missed = skipped;
        return { done: false, value: frame };
      },
      async return(value) {
        done = true;
        return { done: true, value };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  // Whether the source changed since the latest grab, without waiting or
  // reading pixels. Throws KavrixError (codes.NO_DAMAGE) where the server
  // cannot tell.
  changed() {
    const lib = this.#enter('kavrix_grabber_wait');
    const rc = lib.grabbers.wait(this.#handle, 0);
    if (rc < 0) grabFail(lib, 'kavrix_grabber_wait', rc);
    return rc === 1;
  }

  // Waits on a worker thread until the source changes (since the latest
  // grab) and resolves to true, or to false after timeoutMs (0: only looks;
  // undefined or negative: no limit). Rejects with KavrixError
  // (codes.NO_DAMAGE) where the server cannot tell.
  async waitForChange(timeoutMs) {
    const timeout = timeoutMs === undefined || timeoutMs === null ? -1
      : int('timeoutMs', timeoutMs, -(2 ** 31), INT32_MAX);
    return this.#queue('kavrix_grabber_wait', async (lib) => {
      const rc = await Grabber.#off(lib.grabbers.wait, [this.#handle, timeout]);
      if (rc < 0) grabFail(lib, 'kavrix_grabber_wait', rc);
      return rc === 1;
    });
  }

  // The rectangles [{ x, y, width, height }] that changed between the latest
  // grab and the one before it (after the first grab or a resize, the whole
  // frame).
  changes() {
    const lib = this.#enter('kavrix_grabber_changes');
    const count = [0];
    const rc = lib.grabbers.changes(this.#handle, null, 0, count);
    if (rc !== 0) grabFail(lib, 'kavrix_grabber_changes', rc);
    return this.#rects(lib, count[0]);
  }

  // { width, height, x, y, method: 'shm' | 'core' | 'pattern', damage,
  // grabs, reads }, and more keys where the library gives them.
  info() {
    return this.#infoOf(this.#enter('kavrix_grabber_info'));
  }

  // Closes the grabber; a second call does nothing. Asynchronous calls
  // already made finish first (the connection is closed after them); calls
  // made after close() throw KavrixError (codes.CLOSED). The library's
  // grabber (connection and memory) goes at once, or, while a lent frame's
  // `data` is still referenced, once it is collected.
  close() {
    if (this.#closed) return;
    this.#closed = true;
    unclosed.unregister(this);
    this.#buffer = null;
    this.#views.clear();
    const lib = grabberLibrary();
    const owner = this.#owner;
    const shut = () => owner.release();
    if (this.#busy > 0) {
      this.#tail = this.#tail.then(shut);
      return;
    }
    const rc = shut();
    if (rc !== 0) grabFail(lib, 'kavrix_grabber_close', rc);
  }

  [Symbol.for('nodejs.util.inspect.custom')]() {
    return `Grabber { handle: ${this.#handle}, ${this.#closed ? 'closed' : 'open'} }`;
  }
}

if (typeof Symbol.dispose === 'symbol') {
  Grabber.prototype[Symbol.dispose] = function dispose() {
    this.close();
  };
}

// The top-level windows of a screen, bottom first: [{ id, title, class,
// instance, pid, x, y, width, height, mapped, stacking }]. Options: display
// (an X display name, or a screen number), screen. Throws KavrixError
// (codes.NO_SERVER) where no X server answers, (codes.TARGET) for no such
// screen.
function windows(options) {
  const given = checkedObject(options, ['display', 'screen'], 'windows');
  const text = JSON.stringify(serverOptions(given, {}));
  const lib = grabberLibrary();
  const out = [null];
  const rc = lib.grabbers.windows(text, out);
  if (rc !== 0) grabFail(lib, 'kavrix_windows', rc);
  return JSON.parse(out[0]).windows;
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
  KavrixError, RecordingError, Recording, Grabber, codes, load, probe, screenshot, screenshotAsync, version,
  windows, writePng,
};
// For the binding's own tests: the arguments each call would pass.
Object.defineProperty(module.exports, '_argumentsOf', {
  value: { screenshot: screenshotArgs, recording: recordingArgs, grabber: grabberArgs },
});
