'use strict';
// The Node binding on a machine where no X server answers: screen 0 is the
// 1920x1080 test pattern.

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kavrix = require('..');
const { xServerThatAnswers, headlessRefusal, readPng } = require('./support');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-node-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Until the job's own clock shows `seconds`, or a minute of wall time passes
// (a worker that never starts shows 0 forever); the last status.
async function waitUntilElapsed(rec, seconds) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const status = rec.status();
    if (status.elapsed_s >= seconds || Date.now() >= deadline) return status;
    await sleep(50);
  }
}

before(() => {
  const found = xServerThatAnswers();
  if (found) throw new Error(headlessRefusal(found));
});

test('version and probe', () => {
  assert.equal(kavrix.version(), '1.0.0');
  const report = kavrix.probe();
  assert.deepEqual(report.displays, [{ index: 0, width: 1920, height: 1080, refresh_hz: 60 }]);
  assert.equal(report.capture_method, 'x11');
});

test('screenshot writes the region and reports it', () => {
  const cases = [
    [undefined, [1920, 1080]],
    [[10, 20, 320, 200], [320, 200]],
    [{ x: 0, y: 0, w: 64, h: 32 }, [64, 32]],
    [[1900, 1070, 100, 100], [20, 10]],  // clipped at the right and bottom edges
  ];
  for (const [region, size] of cases) {
    const file = path.join(tmp, 'shot.png');
    const report = kavrix.screenshot(file, { region, testPattern: true });
    const png = readPng(file);
    assert.deepEqual([report.width, report.height], size, `region ${JSON.stringify(region)}`);
    assert.deepEqual([png.width, png.height], size);
    assert.equal(report.output, file);
    assert.equal(report.size_bytes, fs.statSync(file).size);
  }
});

test('screenshots are compressed at level 1 unless pngLevel says otherwise', async () => {
  // As the kavrix program writes them; pngLevel: 0 is the stored file, as
  // large as the raw pixels (the library's own default).
  const size = (name) => fs.statSync(path.join(tmp, name)).size;
  kavrix.screenshot(path.join(tmp, 'default.png'), { testPattern: true });
  await kavrix.screenshotAsync(path.join(tmp, 'default-async.png'), { testPattern: true });
  kavrix.screenshot(path.join(tmp, 'stored.png'), { testPattern: true, pngLevel: 0 });
  for (const name of ['default.png', 'default-async.png', 'stored.png']) {
    const png = readPng(path.join(tmp, name));
    assert.deepEqual([png.width, png.height], [1920, 1080], name);
  }
  assert.ok(size('stored.png') >= 1920 * 1080 * 3);
  for (const name of ['default.png', 'default-async.png']) {
    assert.ok(size(name) < size('stored.png') / 10, `${name}: ${size(name)} bytes`);
  }
});

test('a screenshot of the pattern unasked throws and leaves no file', async () => {
  const cases = [
    [{}, /nothing was read from the X server/],
    [{ region: [5000, 5000, 10, 10] }, /nothing was read from the X server/],
    [{ window: 0x2000ff }, /no window 0x2000ff/],
  ];
  for (const [options, message] of cases) {
    const file = path.join(tmp, 'unasked.png');
    const refused = (err) => {
      assert.ok(err instanceof kavrix.KavrixError, String(err));
      assert.equal(err.function, 'kavrix_screenshot');
      assert.equal(err.code, 0);
      assert.match(err.lastError, message);
      assert.match(err.lastError, /testPattern: true/);
      return true;
    };
    assert.throws(() => kavrix.screenshot(file, options), refused);
    assert.ok(!fs.existsSync(file));
    await assert.rejects(kavrix.screenshotAsync(file, options), refused);
    assert.ok(!fs.existsSync(file));
    assert.equal(kavrix.screenshot(file, { ...options, testPattern: true }).source, 'pattern');
    fs.unlinkSync(file);
  }
});

test('failures carry the code and the last-error text', () => {
  const cases = [
    [() => kavrix.screenshot(path.join(tmp, 's.png'), { monitor: 'NOPE' }), 'kavrix_screenshot', -2,
      'no monitor "NOPE" on display 0: its monitors are 0 "screen"'],
    [() => new kavrix.Recording(path.join(tmp, 'r.mp4'), { monitor: 1 }), 'kavrix_start', -2,
      'no monitor 1 on display 0: its monitors are 0 "screen"'],
    [() => new kavrix.Recording(path.join(tmp, 'r.mp4'), { window: 0x2000ff }), 'kavrix_start', -2,
      'no window 0x2000ff'],
    [() => kavrix.screenshot(path.join(tmp, 's.png'), { display: 1 }), 'kavrix_screenshot', -2,
      'display index 1 out of range'],
    [() => kavrix.screenshot(''), 'kavrix_screenshot', -1, 'path cannot be empty'],
    [() => kavrix.screenshot(path.join(tmp, 'missing', 's.png')), 'kavrix_screenshot', -4,
      'failed to write PNG file'],
    [() => new kavrix.Recording(path.join(tmp, 'r.mp4'), { display: 1 }), 'kavrix_start', -2,
      'display index 1 out of range'],
    [() => new kavrix.Recording(''), 'kavrix_start', -1, 'output path cannot be empty'],
  ];
  for (const [call, fn, code, message] of cases) {
    assert.throws(call, (err) => {
      assert.ok(err instanceof kavrix.KavrixError);
      assert.equal(err.function, fn);
      assert.equal(err.code, code);
      assert.match(err.lastError, new RegExp(message));
      return true;
    });
  }
});

test('writePng keeps every byte of every pixel type and stride', () => {
  const width = 5;
  const height = 3;
  for (const order of ['rgba', 'bgra']) {
    for (const stride of [0, width * 4 + 12]) {
      const row = stride || width * 4;
      const raw = Buffer.alloc(row * height, 0xee);
      for (let y = 0; y < height; y++) {
        for (let i = 0; i < width * 4; i++) raw[y * row + i] = (y * 31 + i * 7) % 256;
      }
      // A view into the middle of a larger buffer: the offset must be honoured.
      const padded = Buffer.alloc(raw.length + 16, 0x55);
      raw.copy(padded, 8);
      const inputs = [raw, new Uint8Array(raw), raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length),
        new DataView(padded.buffer, padded.byteOffset + 8, raw.length),
        new Uint8Array(padded.buffer, padded.byteOffset + 8, raw.length)];
      for (const pixels of inputs) {
        const file = path.join(tmp, 'p.png');
        kavrix.writePng(file, width, height, pixels, { order, stride });
        const png = readPng(file);
        assert.equal(png.width, width);
        for (let y = 0; y < height; y++) {
          const want = Buffer.from(raw.subarray(y * row, y * row + width * 4));
          if (order === 'bgra') {
            for (let i = 0; i < want.length; i += 4) [want[i], want[i + 2]] = [want[i + 2], want[i]];
          }
          assert.deepEqual(Buffer.from(png.rows[y]), want,
            `${order} stride ${stride} ${pixels.constructor.name} row ${y}`);
        }
      }
    }
  }
});

test('writePng refusals', () => {
  const file = path.join(tmp, 'a.png');
  assert.throws(() => kavrix.writePng(file, 2, 2, Buffer.alloc(15)), RangeError);
  assert.throws(() => kavrix.writePng(file, 2, 2, Buffer.alloc(19), { stride: 12 }), RangeError);
  kavrix.writePng(file, 2, 2, Buffer.alloc(20), { stride: 12 });
  assert.throws(() => kavrix.writePng(file, 1, 1, Buffer.alloc(4), { order: 'argb' }), RangeError);
  assert.throws(() => kavrix.writePng(file, 1, 1, [1, 2, 3, 4]), TypeError);
  assert.throws(() => kavrix.writePng(file, 0, 1, Buffer.alloc(4)),
    (e) => e.function === 'write_png_rgba' && e.code === -1);
  assert.throws(() => kavrix.writePng(path.join(tmp, 'missing', 'a.png'), 1, 1, Buffer.alloc(4),
    { order: 'bgra' }), (e) => e.function === 'write_png_bgra' && e.code === -2 &&
      e.lastError === 'the file cannot be created (ENOENT)');
});

function videoStreams(file) {
  try {
    const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type',
      '-of', 'json', file], { encoding: 'utf8' });
    return JSON.parse(out).streams.map((s) => s.codec_type);
  } catch (e) {
    if (e.code === 'ENOENT') return null;  // no ffprobe on this machine
    throw e;
  }
}

test('a recording reports progress, stops once and finishes its file', async () => {
  const file = path.join(tmp, 'clip.mp4');
  const rec = new kavrix.Recording(file, { fps: 10, bitrateKbps: 500, region: [0, 0, 160, 120], testPattern: true });
  assert.ok(rec.running);
  const first = rec.status();
  assert.deepEqual(Object.keys(first), ['progress_percent', 'elapsed_s', 'size_mb', 'dropped_frames', 'frames']);
  const later = await waitUntilElapsed(rec, first.elapsed_s + 0.5);
  const result = rec.stop();
  // The pictures encoded so far: a count that grows to the stop report's.
  assert.ok(first.frames >= 0 && first.frames <= later.frames && later.frames <= result.frames,
    JSON.stringify([first, later, result]));
  assert.ok(later.frames >= 1);
  assert.ok(!rec.running);
  assert.equal(result.output, file);
  assert.ok(result.frames >= 1);
  assert.ok(Math.abs(result.duration_s - result.frames / 10) < 0.011);
  assert.equal(result.source, 'pattern');
  assert.ok(!('error' in result));
  assert.equal(rec.stop(), result);
  assert.throws(() => rec.status(), kavrix.KavrixError);
  const streams = videoStreams(file);
  assert.ok(streams === null || streams.includes('video'));
});

test('Recording.run stops also when the body throws', async () => {
  const file = path.join(tmp, 'clip.mkv');
  let rec = null;
  await assert.rejects(kavrix.Recording.run(file, { fps: 10, region: [0, 0, 64, 64], testPattern: true }, async (r) => {
    rec = r;
    await waitUntilElapsed(r, 0.5);
    throw new Error('host failure');
  }), /host failure/);
  assert.ok(rec.result && rec.result.frames >= 1);
  const result = await kavrix.Recording.run(path.join(tmp, 'b.mkv'), { fps: 5, region: [0, 0, 32, 32], testPattern: true },
    async () => sleep(300));
  assert.ok(result.output.endsWith('b.mkv'));
});

test('a recording that cannot be written throws, and rejects', async () => {
  // .h265 (a raw HEVC stream) cannot hold H.264: the worker fails, the library's calls do not.
  const isWorkerError = (fn) => (e) => e instanceof kavrix.RecordingError && e instanceof kavrix.KavrixError &&
    e.function === fn && e.code === 0 && /^avformat_write_header failed: -\d+ \([^)]+\)$/.test(e.lastError) &&
    e.report.error === e.lastError && e.message.includes('clip.h265');
  const file = path.join(tmp, 'clip.h265');
  let rec = new kavrix.Recording(file, { fps: 10, region: [0, 0, 32, 32], testPattern: true });
  const deadline = Date.now() + 30000;
  let caught = null;
  while (!caught && Date.now() < deadline) {
    try {
      rec.status();
      await sleep(10);
    } catch (e) {
      caught = e;
    }
  }
  assert.ok(isWorkerError('kavrix_status')(caught), String(caught));
  assert.throws(() => rec.stop(), isWorkerError('kavrix_stop'));
  assert.throws(() => rec.stop(), isWorkerError('kavrix_stop'));  // the same again
  await assert.rejects(rec.stopAsync(), isWorkerError('kavrix_stop'));
  assert.equal(rec.result.frames, 0);
  assert.deepEqual(Object.keys(rec.result).slice(-2), ['source', 'error']);
  assert.ok(!fs.existsSync(file));

  rec = new kavrix.Recording(file, { fps: 10, region: [0, 0, 32, 32], testPattern: true });
  await assert.rejects(rec.stopAsync(), isWorkerError('kavrix_stop'));
  await assert.rejects(kavrix.Recording.run(file, { fps: 10, testPattern: true }, async () => {}), isWorkerError('kavrix_stop'));
  // The body's own error wins over the recording's.
  await assert.rejects(kavrix.Recording.run(file, { fps: 10, testPattern: true }, async () => {
    throw new Error('host failure');
  }), /host failure/);
  rec = new kavrix.Recording(file, { fps: 10, testPattern: true });
  assert.throws(() => rec[Symbol.dispose](), kavrix.RecordingError);
});

test('a recording of the pattern unasked throws when stopped and keeps its file', async () => {
  const isPatternError = (rec) => (e) => e instanceof kavrix.RecordingError && e instanceof kavrix.KavrixError &&
    e.function === 'kavrix_stop' && e.code === 0 && /nothing was read from the X server/.test(e.lastError) &&
    /testPattern: true/.test(e.lastError) && e.report === rec.result && e.message.includes(path.basename(rec.path));
  const file = path.join(tmp, 'pattern.mkv');
  let rec = new kavrix.Recording(file, { fps: 10, region: [0, 0, 32, 32] });
  await waitUntilElapsed(rec, 0.3);
  assert.throws(() => rec.stop(), isPatternError(rec));
  assert.throws(() => rec.stop(), isPatternError(rec));  // the same again
  await assert.rejects(rec.stopAsync(), isPatternError(rec));
  assert.ok(!rec.running && rec.result.source === 'pattern' && !('error' in rec.result));
  assert.ok(rec.result.frames >= 1 && fs.statSync(file).size > 0);

  rec = new kavrix.Recording(path.join(tmp, 'pattern-async.mkv'), { fps: 10, region: [0, 0, 16, 16] });
  await assert.rejects(rec.stopAsync(), isPatternError(rec));
  rec = new kavrix.Recording(path.join(tmp, 'pattern-dispose.mkv'), { fps: 10, region: [0, 0, 16, 16] });
  assert.throws(() => rec[Symbol.dispose](), isPatternError(rec));
  let inRun = null;
  await assert.rejects(kavrix.Recording.run(path.join(tmp, 'pattern-run.mkv'), { fps: 10, region: [0, 0, 16, 16] },
    async (r) => { inRun = r; }), (e) => isPatternError(inRun)(e));
  // The body's own error wins; the report stays in `result`.
  await assert.rejects(kavrix.Recording.run(path.join(tmp, 'pattern-body.mkv'), { fps: 10, region: [0, 0, 16, 16] },
    async (r) => {
      inRun = r;
      throw new Error('host failure');
    }), /host failure/);
  assert.equal(inRun.result.source, 'pattern');

  // Asked for, the pattern is no failure.
  const result = await kavrix.Recording.run(path.join(tmp, 'asked.mkv'), { fps: 10, region: [0, 0, 16, 16], testPattern: true },
    async () => {});
  assert.equal(result.source, 'pattern');
});

test('stopAsync lets the event loop run while the file is finished', { skip: !hasFfmpeg() && 'the ffmpeg program is missing' }, async () => {
  // A GIF's stop runs ffmpeg: long enough for the loop to turn many times,
  // and the synchronous stop would not let it turn once.
  const file = path.join(tmp, 'async.gif');
  const rec = new kavrix.Recording(file, { fps: 10, region: [0, 0, 64, 64], testPattern: true });
  await waitUntilElapsed(rec, 0.5);
  let turns = 0;
  let spinning = true;
  const spin = () => {
    turns += 1;
    if (spinning) setImmediate(spin);
  };
  setImmediate(spin);
  const stopping = rec.stopAsync();
  assert.equal(rec.stopAsync(), stopping, 'a second stopAsync() shares the first one');
  assert.throws(() => rec.status(), kavrix.KavrixError);
  assert.throws(() => kavrix.probe(), /asynchronous call is still running/);
  const result = await stopping;
  spinning = false;
  assert.ok(turns > 1, `the event loop turned ${turns} times`);
  assert.ok(result.frames >= 1 && !('error' in result));
  assert.equal(rec.stop(), result);
  assert.equal(await rec.stopAsync(), result);
  assert.equal(fs.readFileSync(file).toString('latin1', 0, 4), 'GIF8');
  kavrix.probe();  // synchronous calls work again once nothing is pending
});

test('asynchronous screenshots run one at a time, each with its own report', async () => {
  const jobs = [];
  for (let i = 0; i < 8; i++) {
    const file = path.join(tmp, `a${i}.png`);
    jobs.push(kavrix.screenshotAsync(file, { region: [0, 0, 8 + i, 4 + i], testPattern: true })
      .then((r) => [file, i, r]));
  }
  jobs.push(kavrix.screenshotAsync(path.join(tmp, 'x.png'), { display: 1 }).then(
    () => assert.fail('screen 1 was accepted'),
    (e) => assert.ok(e instanceof kavrix.KavrixError && e.code === -2 && /display index 1/.test(e.lastError))));
  assert.throws(() => kavrix.screenshot(path.join(tmp, 's.png')), /asynchronous call is still running/);
  for (const [file, i, report] of (await Promise.all(jobs)).slice(0, 8)) {
    assert.deepEqual([report.output, report.width, report.height], [file, 8 + i, 4 + i]);
    const png = readPng(file);
    assert.deepEqual([png.width, png.height], [8 + i, 4 + i]);
  }
});

test('two recordings keep their own reports', () => {
  const a = new kavrix.Recording(path.join(tmp, 'a.mkv'), { fps: 5, region: [0, 0, 64, 64], testPattern: true });
  const b = new kavrix.Recording(path.join(tmp, 'b.mkv'), { fps: 5, region: [0, 0, 32, 32], testPattern: true });
  assert.notEqual(a.job, b.job);
  const ra = a.stop();
  const rb = b.stop();
  assert.ok(ra.output.endsWith('a.mkv') && rb.output.endsWith('b.mkv'));
});

test('a GIF recording', { skip: !hasFfmpeg() && 'the ffmpeg program is missing' }, async () => {
  const file = path.join(tmp, 'clip.gif');
  await kavrix.Recording.run(file, { fps: 5, gif: true, region: [0, 0, 48, 48], testPattern: true },
    (r) => waitUntilElapsed(r, 0.6));
  assert.equal(fs.readFileSync(file).toString('latin1', 0, 4), 'GIF8');
  // The intermediate file (clip.gif.XXXXXXXXXXXX.tmp.mp4) is gone.
  assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith('clip.gif')), ['clip.gif']);
});

function hasFfmpeg() {
  try {
    execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
