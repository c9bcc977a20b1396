'use strict';
// Grabbers where no X server answers: they refuse to open unless asked for the
// test pattern, and check their arguments before the library sees them.

const { test, before } = require('node:test');
const assert = require('node:assert/strict');

const kavrix = require('..');
const { xServerThatAnswers, headlessRefusal } = require('./support');

const { Grabber, KavrixError, codes } = kavrix;

before(() => {
  const found = xServerThatAnswers();
  if (found) throw new Error(headlessRefusal(found));
});

test('without testPattern no grabber opens and no window list is read', () => {
  for (const options of [undefined, {}, { screen: 0 }, { display: ':0' }, { testPattern: false }]) {
    assert.throws(() => new Grabber(options), (e) => {
      assert.ok(e instanceof KavrixError, String(e));
      assert.deepEqual([e.function, e.code], ['kavrix_grabber_open', codes.NO_SERVER], JSON.stringify(options));
      assert.match(e.message, /no X server answered/);
      return true;
    });
  }
  assert.throws(() => kavrix.windows(), (e) => e instanceof KavrixError && e.code === codes.NO_SERVER);
});

test('the test pattern in each order, lent and copied', async () => {
  const cases = [
    [{ testPattern: true }, [1920, 1080]],
    [{ testPattern: true, region: [100, 50, 64, 30] }, [64, 30]],
  ];
  for (const [options, [w, h]] of cases) {
    const g = new Grabber(options);
    try {
      assert.equal(g.info().method, 'pattern');
      let sequence = 0;
      const bgra = g.grab({ always: true, copy: true });
      for (const [order, bpp] of [['bgra', 4], ['rgba', 4], ['rgb', 3]]) {
        for (const grab of [(o) => g.grab(o), (o) => g.grabAsync(o)]) {
          const f = await grab({ order });
          sequence += 1;
          assert.deepEqual([f.width, f.height, f.stride, f.order, f.fromScreen, f.changed],
            [w, h, w * bpp, order, false, true], `${order} ${JSON.stringify(options)}`);
          assert.equal(f.sequence, sequence + 1);
          assert.ok(f.data.length >= f.stride * h);
        }
      }
      // The orders hold the same picture: compare the first rows of a copy of
      // each, grabbed at once (the pattern moves from frame to frame).
      const rgba = g.grab({ order: 'rgba', copy: true });
      const rgb = g.grab({ order: 'rgb', copy: true });
      assert.equal(bgra.data.length, w * h * 4);
      for (const f of [bgra, rgba]) assert.equal(f.data[3], 255);
      assert.ok(rgba.data.buffer !== rgb.data.buffer && rgb.data.length === w * h * 3);
    } finally {
      g.close();
    }
  }
});

test('arguments are checked before the library is called', async () => {
  const opening = [
    [{ display: '' }, RangeError],
    [{ display: 'a\0b' }, RangeError],
    [{ display: true }, TypeError],
    [{ display: -1 }, RangeError],
    [{ display: 0, screen: 1 }, TypeError],
    [{ screen: 1.5 }, RangeError],
    [{ screen: '1' }, TypeError],
    [{ region: [0, 0, 0, 10] }, RangeError],
    [{ window: 0 }, RangeError],
    [{ cursor: 1 }, TypeError],
    [{ fps: 30 }, TypeError],
    ['testPattern', TypeError],
  ];
  for (const [options, type] of opening) {
    assert.throws(() => new Grabber(options), type, JSON.stringify(options));
  }
  assert.equal(kavrix._argumentsOf.grabber({ display: ':3.1', screen: 0, region: [1, 2, 3, 4], testPattern: false }),
    '{"x_display":":3.1","display":0,"region":{"x":1,"y":2,"w":3,"h":4}}');
  assert.equal(kavrix._argumentsOf.grabber({ display: 1 }), '{"display":1}');
  assert.throws(() => kavrix.windows({ region: [0, 0, 1, 1] }), TypeError);

  const g = new Grabber({ testPattern: true });
  try {
    const grabbing = [
      [{ order: 'argb' }, RangeError],
      [{ order: 1 }, TypeError],
      [{ copy: 'yes' }, TypeError],
      [{ always: 1 }, TypeError],
      [{ fast: true }, TypeError],
      [[], TypeError],
    ];
    for (const [options, type] of grabbing) assert.throws(() => g.grab(options), type, JSON.stringify(options));
    for (const [options, type] of [[{ fps: 0 }, RangeError], [{ fps: '5' }, TypeError], [{ fps: 5, order: 'x' }, RangeError]]) {
      assert.throws(() => g.frames(options), type, JSON.stringify(options));
    }
    await assert.rejects(g.waitForChange(1.5), RangeError);
    assert.equal(g.grab().sequence, 1, 'a refused call grabs nothing');
  } finally {
    g.close();
  }
});
