'use strict';
// Argument checks of the Node binding. The library named here does not
// exist: every refusal must come before the binding loads or calls it.

process.env.KAVRIX_LIBRARY = '/nonexistent/libkavrix.so';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const kavrix = require('..');

const shot = (options) => kavrix.screenshot('s.png', options);
const record = (options) => new kavrix.Recording('r.mp4', options);

const REFUSALS = [
  // unknown or misspelt keys, options that are no object
  [shot, { regoin: [0, 0, 1, 1] }, TypeError, /unknown screenshot option 'regoin'/],
  [shot, { fps: 30 }, TypeError, /unknown screenshot option 'fps'/],
  [record, { bitrate_kbps: 6000 }, TypeError, /unknown recording option 'bitrate_kbps'/],
  [record, { pngLevel: 1 }, TypeError, /pngLevel/],
  [shot, 'region', TypeError, /options must be an object/],
  [record, [30], TypeError, /options must be an object/],
  // display
  [shot, { display: '0' }, TypeError, /display must be an integer, not the string '0'/],
  [shot, { display: 0.5 }, RangeError, /display must be an integer/],
  [record, { display: -1 }, RangeError, /display/],
  [shot, { display: true }, TypeError, /display/],
  [shot, { display: NaN }, RangeError, /display/],
  // fps and bit rate
  [record, { fps: 0 }, RangeError, /fps must be an integer from 1 to 120, not 0/],
  [record, { fps: 121 }, RangeError, /fps/],
  [record, { fps: 29.97 }, RangeError, /fps/],
  [record, { fps: Infinity }, RangeError, /fps/],
  [record, { fps: '30' }, TypeError, /fps must be an integer, not the string/],
  [record, { bitrateKbps: 100 }, RangeError, /bitrateKbps must be an integer from 101/],
  [record, { bitrateKbps: 2 ** 31 }, RangeError, /bitrateKbps/],
  // region
  [shot, { region: [0, 0, 10] }, RangeError, /4 values/],
  [shot, { region: '0,0,10,10' }, TypeError, /region must be/],
  [shot, { region: { x: 0, y: 0, width: 5, h: 5 } }, TypeError, /exactly the keys/],
  [shot, { region: {} }, TypeError, /exactly the keys x, y, w, h, not none/],
  [shot, { region: [0, 0, 0, 10] }, RangeError, /region w/],
  [record, { region: [0, 0, 10, -4] }, RangeError, /region h/],
  [shot, { region: [-1, 0, 10, 10] }, RangeError, /region x/],
  [shot, { region: [0, '0', 10, 10] }, TypeError, /region y/],
  [shot, { region: [2 ** 31 - 5, 0, 10, 10] }, RangeError, /reaches past/],
  // monitor, window, cursor, formats
  [shot, { monitor: -1 }, RangeError, /monitor/],
  [shot, { monitor: '' }, RangeError, /monitor name/],
  [record, { monitor: true }, TypeError, /monitor must be an index or a name/],
  [shot, { window: 0 }, RangeError, /window/],
  [record, { window: 2 ** 32 }, RangeError, /window/],
  [shot, { window: 0x20000000 }, RangeError, /window must be an integer from 1 to 536870911/],  // 29 bits
  [record, { window: 0xdeadbeef }, RangeError, /window/],
  [shot, { testPattern: 1 }, TypeError, /testPattern/],
  // a window's text as the kavrix program takes it, and what it is not
  [shot, { window: '4003de' }, TypeError, /window '4003de' is not an X window id/],
  [record, { window: '0x' }, TypeError, /is not an X window id/],
  [shot, { window: '-0x5' }, TypeError, /is not an X window id/],
  [shot, { window: '0x4003de!' }, TypeError, /is not an X window id/],
  [shot, { window: '' }, TypeError, /is not an X window id/],
  [shot, { window: '0x20000000' }, RangeError, /window must be an integer from 1 to 536870911/],
  [record, { window: '0' }, RangeError, /window must be an integer from 1/],
  [shot, { window: 1.5 }, RangeError, /window/],
  [shot, { cursor: 1 }, TypeError, /cursor must be true or false/],
  [shot, { pngLevel: 10 }, RangeError, /pngLevel must be an integer from 0 to 9/],
  [shot, { quality: 0 }, RangeError, /quality must be an integer from 1 to 100/],
  [shot, { quality: 101 }, RangeError, /quality/],
  // GIF and the file name
  [record, { gif: true }, RangeError, /needs a file name ending in .gif/],
  [record, { gif: 'yes' }, TypeError, /gif must be true or false/],
  [record, { frameRateMode: 'vfr' }, RangeError, /'constant' or 'variable', not 'vfr'/],
  [record, { frameRateMode: 'Variable' }, RangeError, /frameRateMode/],
  [record, { frameRateMode: true }, TypeError, /frameRateMode must be a string/],
  [(options) => new kavrix.Recording('clip.gif', options), { gif: false }, RangeError, /always an animated GIF/],
  // the replay buffer and the frame times
  [record, { replayS: 0 }, RangeError, /replayS must be an integer from 1 to 600, not 0/],
  [record, { replayS: 601 }, RangeError, /replayS must be an integer from 1 to 600, not 601/],
  [record, { replayS: 2.5 }, RangeError, /replayS/],
  [record, { replayS: '30' }, TypeError, /replayS must be an integer, not the string/],
  [record, { replay_s: 30 }, TypeError, /unknown recording option 'replay_s'/],
  [record, { frameTimes: 1 }, TypeError, /frameTimes must be true or false/],
  // the sound track
  [record, { audio: 1 }, TypeError, /audio must be a string, not/],
  [record, { audio: '' }, RangeError, /audio must be 'silent', 'none'/],
  [record, { audio: 'a'.repeat(256) }, RangeError, /1 to 255 bytes/],
  [record, { audio: 'mic\0x' }, RangeError, /without a zero byte/],
  [record, { crf: 64 }, RangeError, /crf must be an integer from 0 to 63/],
  [record, { preset: 3 }, TypeError, /preset must be a string, not/],
  [(options) => new kavrix.Recording('clip.gif', options), { replayS: 5 }, RangeError, /does not apply to a GIF/],
  [(options) => new kavrix.Recording(null, options), { replayS: 5, frameTimes: true }, RangeError,
    /frameTimes: true needs a file name/],
  [(options) => new kavrix.Recording('', options), { replayS: 5, frameTimes: true }, RangeError,
    /frameTimes: true needs a file name/],
  [(options) => new kavrix.Recording(undefined, options), { fps: 5 }, TypeError, /path must be a string/],
  [(options) => new kavrix.Recording(42, options), { replayS: 5 }, TypeError, /path must be a string/],
];

test('refusals come before the library is loaded', async () => {
  for (const [call, options, type, words] of REFUSALS) {
    const label = `${call === shot ? 'screenshot' : 'recording'} ${JSON.stringify(options)}`;
    assert.throws(() => call(options), (e) => e instanceof type && words.test(e.message), label);
    if (call === shot) {
      await assert.rejects(kavrix.screenshotAsync('s.png', options),
        (e) => e instanceof type && words.test(e.message), `async ${label}`);
    }
  }
});

test('paths are checked', async () => {
  for (const file of [undefined, null, 42, ['a.png'], Buffer.from('a.png'), 'a\0b.png']) {
    for (const call of [() => kavrix.screenshot(file), () => new kavrix.Recording(file),
      () => kavrix.writePng(file, 1, 1, Buffer.alloc(4))]) {
      assert.throws(call, TypeError, `path ${String(file)}`);
    }
    await assert.rejects(kavrix.screenshotAsync(file), TypeError);
  }
});

test('screenshot options text', () => {
  const cases = [
    // level 1 unless asked otherwise, as the kavrix program writes; 0 is stored
    [undefined, { display: 0, png_level: 1 }],
    [null, { display: 0, png_level: 1 }],
    [{ pngLevel: null }, { display: 0, png_level: 1 }],
    // a window's text: 0x hex (any case) or decimal, as xdotool and xwininfo print it
    [{ window: '0x4003de' }, { display: 0, window: 0x4003de }],
    [{ window: '0X1FFFFFFF' }, { display: 0, window: 0x1fffffff }],
    [{ window: '4195294' }, { display: 0, window: 4195294 }],
    [{ display: 1, region: [1, 2, 3, 4] }, { display: 1, region: { x: 1, y: 2, w: 3, h: 4 } }],
    [{ region: { h: 4, w: 3, y: 2, x: 1 } }, { display: 0, region: { x: 1, y: 2, w: 3, h: 4 } }],
    [{ monitor: 2, cursor: true }, { display: 0, monitor: 2, cursor: true }],
    [{ monitor: 'DP-1' }, { display: 0, monitor: 'DP-1' }],
    [{ window: 0x1200007, cursor: false }, { display: 0, window: 0x1200007, cursor: false }],
    [{ pngLevel: 0 }, { display: 0, png_level: 0 }],
    [{ testPattern: true }, { display: 0, test_pattern: true }],
    [{ testPattern: false }, { display: 0 }],
    [{ pngLevel: 9, quality: 1 }, { display: 0, png_level: 9, quality: 1 }],
    [{ display: 2n, region: null, monitor: undefined }, { display: 2 }],
  ];
  for (const [options, want] of cases) {
    const [file, text] = kavrix._argumentsOf.screenshot('s.png', options);
    assert.equal(file, 's.png');
    assert.deepEqual(JSON.parse(text), { png_level: 1, ...want }, JSON.stringify(options, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
  }
});

test('recording options text; a .gif name implies the GIF', () => {
  const cases = [
    ['r.mp4', undefined, { display: 0 }],
    ['r.mp4', { fps: 120, bitrateKbps: 101 }, { display: 0, fps: 120, bitrate_kbps: 101 }],
    ['r.mkv', { fps: 1, monitor: 'HDMI-2', cursor: true }, { display: 0, fps: 1, monitor: 'HDMI-2', cursor: true }],
    ['r.mkv', { window: 0x1fffffff, testPattern: true }, { display: 0, window: 0x1fffffff, test_pattern: true }],
    ['r.gif', undefined, { display: 0, gif: true }],
    ['R.GIF', {}, { display: 0, gif: true }],
    ['r.gif', { gif: true }, { display: 0, gif: true }],
    ['r.mp4', { gif: false }, { display: 0 }],
    ['r.webm', { frameRateMode: 'variable' }, { display: 0, frame_rate_mode: 'variable' }],
    ['r.mp4', { frameRateMode: 'constant' }, { display: 0, frame_rate_mode: 'constant' }],
    ['r.gif', { frameRateMode: 'variable' }, { display: 0, gif: true, frame_rate_mode: 'variable' }],
    ['r.mp4', { frameRateMode: null }, { display: 0 }],
    ['r.mp4', { replayS: 1 }, { display: 0, replay_s: 1 }],
    ['r.mkv', { replayS: 600n, frameTimes: true }, { display: 0, replay_s: 600, frame_times: true }],
    ['r.mp4', { frameTimes: false, replayS: null }, { display: 0 }],
    ['r.gif', { frameTimes: true }, { display: 0, gif: true, frame_times: true }],
    ['r.mp4', { audio: 'system' }, { display: 0, audio: 'system' }],
    ['r.webm', { audio: 'alsa_input.usb-mic.analog-stereo' },
      { display: 0, audio: 'alsa_input.usb-mic.analog-stereo' }],
    ['r.mp4', { audio: null }, { display: 0 }],
  ];
  for (const [file, options, want] of cases) {
    const [name, text] = kavrix._argumentsOf.recording(file, options);
    assert.equal(name, file);
    assert.deepEqual(JSON.parse(text), want, `${file} ${JSON.stringify(options, (k, v) => (typeof v === 'bigint' ? `${v}n` : v))}`);
  }
});

test('a replay recording with no file name records into memory alone', () => {
  for (const file of [undefined, null, '']) {
    const [name, text] = kavrix._argumentsOf.recording(file, { replayS: 30, fps: 5 });
    assert.equal(name, '');
    assert.deepEqual(JSON.parse(text), { display: 0, fps: 5, replay_s: 30 });
  }
});

test('a library that cannot be loaded is named in the error', () => {
  assert.throws(() => kavrix.version(), /nonexistent\/libkavrix\.so/);
});
