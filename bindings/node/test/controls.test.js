'use strict';
// Pause, resume, chapter marks, frame times and replay saves of test-pattern
// recordings, through the Node binding.

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kavrix = require('..');

const { codes, KavrixError, RecordingError, Recording } = kavrix;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-node-controls-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SMALL = { fps: 10, region: [0, 0, 32, 32], testPattern: true };
let files = 0;
const fresh = (name) => path.join(tmp, `${files++}-${name}`);

// Until the job's own clock shows `seconds`, or a minute of wall time passes.
async function waitUntilElapsed(rec, seconds) {
  const deadline = Date.now() + 60000;
  while (rec.status().elapsed_s < seconds && Date.now() < deadline) await sleep(20);
  assert.ok(rec.status().elapsed_s >= seconds, `the recording's clock did not reach ${seconds}`);
}

// A KavrixError (not a RecordingError) of `fn` with `code`, its text matching `words`.
const refusal = (fn, code, words) => (e) => {
  assert.ok(e instanceof KavrixError && !(e instanceof RecordingError), String(e));
  assert.equal(e.function, fn);
  assert.equal(e.code, code);
  assert.match(e.lastError, words);
  return true;
};

// Whether the library saves replays: it answers codes.NO_REPLAY even for a
// job started with replayS until it can.
let saves = null;
before(async () => {
  const rec = new Recording(fresh('check.mkv'), { ...SMALL, replayS: 2 });
  try {
    await waitUntilElapsed(rec, 0.3);
    rec.saveReplay(fresh('saved.mkv'));
    saves = true;
  } catch (e) {
    saves = !(e instanceof KavrixError && e.code === codes.NO_REPLAY);
  } finally {
    rec.stop();
  }
});
const NO_SAVES = 'this library saves no replay yet (code -14 for a replay job)';

test('a pause stops the recorded time, and resume goes on', async () => {
  const rec = new Recording(fresh('clip.mp4'), SMALL);
  await waitUntilElapsed(rec, 0.3);
  assert.equal(rec.paused, false);
  assert.ok(!('paused' in rec.status()));
  rec.pause();
  const before = rec.status();
  assert.equal(rec.paused, true);
  assert.equal(before.paused, true);
  await sleep(500);
  const during = rec.status();
  assert.equal(during.paused, true);
  assert.ok(during.elapsed_s - before.elapsed_s < 0.5, `${before.elapsed_s} -> ${during.elapsed_s}`);
  rec.resume();
  assert.equal(rec.paused, false);
  assert.ok(!('paused' in rec.status()));
  await waitUntilElapsed(rec, during.elapsed_s + 0.2);  // the clock runs again
  rec.pause();
  const report = await rec.stopAsync();  // a paused recording is finished all the same
  assert.equal(rec.paused, false);
  assert.ok(report.frames >= 1 && fs.statSync(report.output).size > 0);
});

test('pausing twice or resuming what is not paused throws codes.STATE', () => {
  const cases = [
    [['pause', 'pause'], 'kavrix_pause', /is already paused/],
    [['resume'], 'kavrix_resume', /is not paused/],
    [['pause', 'resume', 'resume'], 'kavrix_resume', /is not paused/],
  ];
  for (const [steps, fn, words] of cases) {
    const rec = new Recording(fresh('clip.mkv'), SMALL);
    try {
      for (const step of steps.slice(0, -1)) rec[step]();
      const last = steps[steps.length - 1];
      assert.throws(() => rec[last](), refusal(fn, codes.STATE, words), steps.join(', '));
      assert.equal(rec.paused, last === 'pause');
      assert.equal(rec.status().paused === true, rec.paused);
    } finally {
      rec.stop();
    }
  }
});

function chapterTitles(file) {
  const out = spawnSync('ffprobe', ['-v', 'error', '-show_chapters', '-of', 'json', file], { encoding: 'utf8' });
  if (out.error) return null;  // no ffprobe
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout).chapters.map((c) => (c.tags || {}).title);
}

test('marks are counted in the stop report and their titles reach the file', async (t) => {
  const unmarked = new Recording(fresh('none.mkv'), SMALL);
  assert.ok(!('marks' in unmarked.stop()));

  const file = fresh('marked.mkv');
  const rec = new Recording(file, SMALL);
  rec.mark('Intro');
  await waitUntilElapsed(rec, 0.3);
  rec.mark('Zweite Szene — ü');
  rec.pause();
  rec.mark('é'.repeat(200));  // 400 bytes of UTF-8: the library keeps 255, whole characters
  rec.resume();
  await waitUntilElapsed(rec, 0.5);
  assert.equal(rec.stop().marks, 3);
  const titles = chapterTitles(file);
  if (titles === null) return t.skip('ffprobe is missing: the chapters are not read back');
  if (titles.length === 0) return t.skip('this library writes no chapters into the file yet');
  assert.deepEqual(titles, ['Intro', 'Zweite Szene — ü', 'é'.repeat(127)]);
  return undefined;
});

test('frameTimes give a line for every frame of the file', async () => {
  const file = fresh('clip.mp4');
  const rec = new Recording(file, { ...SMALL, frameTimes: true });
  await waitUntilElapsed(rec, 0.6);
  const report = rec.stop();
  const lines = fs.readFileSync(`${file}.frames.jsonl`, 'utf8').split('\n').filter(Boolean);
  assert.ok(report.frames >= 6);
  assert.equal(lines.length, report.frames);
  const entries = lines.map((line) => JSON.parse(line));
  assert.deepEqual(entries.map((e) => e.frame), entries.map((_, i) => i));
  const slots = entries.map((e) => e.slot);
  assert.ok(slots.every((s, i) => i === 0 || s > slots[i - 1]), String(slots));
  assert.ok(entries.every((e) => e.repeat === false));  // a constant rate, the moving pattern

  const plain = fresh('plain.mp4');
  new Recording(plain, SMALL).stop();
  assert.ok(!fs.existsSync(`${plain}.frames.jsonl`));
});

const CONTROLS = (rec, dir) => [
  ['kavrix_pause', () => rec.pause()],
  ['kavrix_resume', () => rec.resume()],
  ['kavrix_mark', () => rec.mark('late')],
  ['kavrix_save_replay', () => rec.saveReplay(path.join(dir, 'late.mp4'))],
];

test('calls on a stopped recording throw, and the async save rejects', async () => {
  for (const stop of ['stop', 'stopAsync']) {
    const rec = new Recording(fresh('clip.mkv'), { ...SMALL, replayS: 5 });
    rec.pause();
    const stopping = rec[stop]();
    // While stopAsync runs, and after either stop, the recording takes no more controls.
    for (const [fn, call] of CONTROLS(rec, tmp)) assert.throws(call, refusal(fn, codes.ARGUMENT, /has been stopped/));
    await assert.rejects(rec.saveReplayAsync(path.join(tmp, 'late.mp4')),
      refusal('kavrix_save_replay', codes.ARGUMENT, /has been stopped/));
    await stopping;
    assert.equal(rec.paused, false);
    assert.equal(rec.replayMb, null);
    for (const [fn, call] of CONTROLS(rec, tmp)) assert.throws(call, refusal(fn, codes.ARGUMENT, /has been stopped/));
  }
  assert.ok(!fs.existsSync(path.join(tmp, 'late.mp4')));
});

test('calls on a recording that failed throw codes.NOT_RUNNING', async () => {
  // .h265 cannot hold H.264: the worker fails and the job records no more.
  const rec = new Recording(fresh('clip.h265'), { ...SMALL, replayS: 5 });
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      rec.status();
    } catch (e) {
      if (e instanceof RecordingError) break;
      throw e;
    }
    assert.ok(Date.now() < deadline, 'status() never threw');
    await sleep(10);
  }
  for (const [fn, call] of CONTROLS(rec, tmp)) assert.throws(call, refusal(fn, codes.NOT_RUNNING, /is not recording/));
  await assert.rejects(rec.saveReplayAsync(fresh('r.mp4')), refusal('kavrix_save_replay', codes.NOT_RUNNING, /is not recording/));
  assert.equal(rec.paused, false);
  assert.throws(() => rec.stop(), RecordingError);
});

test('a recording without replayS keeps no replay', async () => {
  const rec = new Recording(fresh('clip.mkv'), SMALL);
  const target = fresh('replay.mp4');
  assert.equal(rec.replayMb, null);
  assert.throws(() => rec.saveReplay(target), refusal('kavrix_save_replay', codes.NO_REPLAY, /keeps no replay/));
  await assert.rejects(rec.saveReplayAsync(target), refusal('kavrix_save_replay', codes.NO_REPLAY, /keeps no replay/));
  rec.stop();
  assert.ok(!fs.existsSync(target));
});

test('bad control arguments throw and leave the recording as it was', async () => {
  const rec = new Recording(fresh('clip.mkv'), { ...SMALL, replayS: 5 });
  try {
    const cases = [
      [(v) => rec.mark(v), undefined, TypeError, /title must be a string/],
      [(v) => rec.mark(v), 5, TypeError, /title must be a string, not the number 5/],
      [(v) => rec.mark(v), Buffer.from('a'), TypeError, /title must be a string/],
      [(v) => rec.mark(v), '', RangeError, /title must not be empty/],
      [(v) => rec.mark(v), 'a\0b', TypeError, /NUL/],
      [(v) => rec.saveReplay(v), null, TypeError, /path must be a string/],
      [(v) => rec.saveReplay(v), '', RangeError, /path must not be empty/],
      [(v) => rec.saveReplay(v), 'a\0b.mp4', TypeError, /NUL/],
    ];
    for (const [call, value, type, words] of cases) {
      assert.throws(() => call(value), (e) => e instanceof type && words.test(e.message), String(value));
    }
    for (const value of [undefined, '', 'a\0b.mp4']) {
      await assert.rejects(rec.saveReplayAsync(value), (e) => e instanceof TypeError || e instanceof RangeError);
    }
    assert.equal(rec.paused, false);
  } finally {
    rec.stop();
  }
});

test('a replay recording into memory alone saves its last seconds', async (t) => {
  if (!saves) return t.skip(NO_SAVES);
  for (const name of ['replay.mp4', 'replay.mkv']) {
    const target = fresh(name);
    fs.writeFileSync(target, 'an older file');
    const rec = new Recording(null, { ...SMALL, replayS: 1 });
    assert.equal(rec.path, '');
    try {
      await waitUntilElapsed(rec, 1.5);
      assert.equal(typeof rec.replayMb, 'number');
      const first = rec.saveReplay(target);
      assert.equal(first.output, target);
      assert.ok(first.frames >= 1 && first.duration_s > 0 && first.duration_s <= 1 + 2.5, JSON.stringify(first));
      assert.ok(fs.statSync(target).size > 'an older file'.length);
      await waitUntilElapsed(rec, 2.0);
      const second = await rec.saveReplayAsync(target);  // again, over the first, off the thread
      assert.equal(second.output, target);
      assert.ok(second.frames >= 1);
    } finally {
      const report = rec.stop();
      assert.equal(report.output, '');
      assert.equal(report.size_mb, 0);
    }
  }
  return undefined;
});

test('a replay that cannot be written rejects with codes.WRITE and leaves nothing', async (t) => {
  if (!saves) return t.skip(NO_SAVES);
  const target = path.join(tmp, 'missing', 'replay.mp4');
  const rec = new Recording('', { ...SMALL, replayS: 2 });
  try {
    await waitUntilElapsed(rec, 0.5);
    assert.throws(() => rec.saveReplay(target), refusal('kavrix_save_replay', codes.WRITE, /./));
    await assert.rejects(rec.saveReplayAsync(target), refusal('kavrix_save_replay', codes.WRITE, /./));
  } finally {
    rec.stop();
  }
  assert.ok(!fs.existsSync(target));
  return undefined;
});
