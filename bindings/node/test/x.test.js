'use strict';
// The Node binding against a private Xvfb server with two screens.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kavrix = require('..');
const { startXvfb, readPng } = require('./support');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-node-x-'));
let server = null;

before(async () => {
  server = await startXvfb([[640, 480], [320, 240]]);
  process.env.DISPLAY = server.name;
});

after(async () => {
  if (server) await server.stop();
});

test('probe reports the first screen', () => {
  const d = kavrix.probe().displays[0];
  assert.deepEqual([d.width, d.height], [640, 480]);
});

test('screenshot of each screen', () => {
  const cases = [
    [0, null, [640, 480]],
    [1, null, [320, 240]],
    [1, [300, 200, 100, 100], [20, 40]],
  ];
  for (const [display, region, size] of cases) {
    const file = path.join(tmp, 's.png');
    const report = kavrix.screenshot(file, { display, region });
    const png = readPng(file);
    assert.deepEqual([report.width, report.height], size);
    assert.deepEqual([png.width, png.height], size);
    assert.equal(report.source, 'x11');
  }
  assert.throws(() => kavrix.screenshot(path.join(tmp, 's.png'), { display: 2 }), (e) => e.code === -2);
});

test('recording of the second screen', async () => {
  const result = await kavrix.Recording.run(path.join(tmp, 'c.mkv'), { display: 1, fps: 10 },
    async (r) => {
      const deadline = Date.now() + 60000;
      while (r.status().elapsed_s < 0.5 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 50));
    });
  assert.ok(result.frames >= 1);
  assert.equal(result.source, 'x11');
});

test('asynchronous screenshot and stop read the screen', async () => {
  const file = path.join(tmp, 'async.png');
  const report = await kavrix.screenshotAsync(file, { display: 1, region: [300, 200, 100, 100] });
  assert.deepEqual([report.width, report.height, report.source], [20, 40, 'x11']);
  const rec = new kavrix.Recording(path.join(tmp, 'async.mkv'), { display: 1, fps: 10 });
  const deadline = Date.now() + 60000;
  while (rec.status().elapsed_s < 0.3 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 50));
  const result = await rec.stopAsync();
  assert.ok(result.frames >= 1);
  assert.equal(result.source, 'x11');
});

test('the pattern in place of the screen throws', async () => {
  // A server answers, but nothing of it is read: the pattern is no picture
  // of what was asked for.
  const file = path.join(tmp, 'pattern.png');
  for (const [options, message] of [
    [{ region: [5000, 5000, 10, 10] }, /the region lies outside the screen/],
    [{ window: 0x2000ff }, /no window 0x2000ff/],
  ]) {
    const refused = (e) => e instanceof kavrix.KavrixError && e.code === 0 && message.test(e.lastError);
    assert.throws(() => kavrix.screenshot(file, options), refused);
    await assert.rejects(kavrix.screenshotAsync(file, options), refused);
    assert.ok(!fs.existsSync(file));
  }
  const video = path.join(tmp, 'window.mkv');
  assert.throws(() => new kavrix.Recording(video, { window: 0x2000ff }),
    (e) => e instanceof kavrix.KavrixError && e.code === -2 && e.lastError === 'no window 0x2000ff');
  assert.ok(!fs.existsSync(video));
});
