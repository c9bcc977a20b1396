// What a browser (and so an Electron host) shows of our recordings: headless
// Chromium, driven over the DevTools protocol on a pipe, plays an MP4, a
// Matroska file, a WebM file (VP9 and Opus) and a GIF, all recorded by the
// kavrix program on the test pattern, and an MP4 and a WebM file with a
// variable frame rate (--vfr) of a still black screen, which hold next to no
// pictures, and MP4, Matroska and WebM files paused for a while (the pause
// leaves no gap). Each length must be the report's, and a known picture must have
// the pattern's colours (black, inside the still stretch, for the still
// screen).
//
//   node chromium_playback.js KAVRIX_PROGRAM
//
// Exit 0 when all holds, 1 with the differences, 77 (skipped) when no
// Chromium is installed or it cannot play H.264.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const SKIP = 77;
const program = process.argv[2];
if (!program) {
  console.error('usage: node chromium_playback.js KAVRIX_PROGRAM');
  process.exit(2);
}

// Debian's /usr/bin/chromium is a shell script that loses the debugging
// pipe on its way; the binary it starts is used where it is there.
function findChromium() {
  if (process.env.KAVRIX_CHROMIUM) return process.env.KAVRIX_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
      } catch {
        continue;
      }
      const head = fs.readFileSync(candidate, { encoding: 'latin1' }).slice(0, 2);
      const binary = `/usr/lib/${name}/${name}`;
      if (head === '#!' && fs.existsSync(binary)) return binary;
      return candidate;
    }
  }
  return null;
}

// The test pattern at picture n, pixel (x, y): red 7n, green 3n + y, blue
// 5n + x, each modulo 256.
function patternAt(n, x, y) {
  return [(7 * n) % 256, (3 * n + y) % 256, (5 * n + x) % 256];
}

// A picture's colours follow its number, its time its slot: a run that gave
// up slots on a busy machine is recorded again.
function record(dir, name, args, display) {
  let report;
  for (let attempt = 0; attempt < 3; ++attempt) {
    const source = display ? [] : ['--test-pattern'];
    const out = execFileSync(program, ['record', path.join(dir, name), '--json', ...source, ...args], {
      env: { ...process.env, DISPLAY: display || '' },
      encoding: 'utf8',
    });
    report = JSON.parse(out.trim().split('\n').pop());
    if (report.dropped_frames === 0) break;
  }
  return report;
}

// The same, with a pause: SIGUSR2 pauses the program after 0.5 s and resumes
// it 0.6 s later. Its --duration counts recorded time, so the file is as long
// as without the pause, and picture n still shows at n / fps.
function recordPaused(dir, name, args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, ['record', path.join(dir, name), '--json', '--test-pattern', ...args], {
      env: { ...process.env, DISPLAY: '' },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    proc.stdout.on('data', (chunk) => { out += chunk; });
    const pause = setTimeout(() => proc.kill('SIGUSR2'), 500);
    const resume = setTimeout(() => proc.kill('SIGUSR2'), 1100);
    proc.on('error', reject);
    proc.on('exit', (code) => {
      clearTimeout(pause);
      clearTimeout(resume);
      if (code !== 0) {
        reject(new Error(`${name}: the program exited ${code}`));
        return;
      }
      resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

// An Xvfb of its own with a black screen that nothing paints: resolves to
// { name: ':N', proc }.
function startStillScreen() {
  return new Promise((resolve, reject) => {
    const args = ['-displayfd', '3', '-nolisten', 'tcp', '-br', '-screen', '0', '320x240x24'];
    if (process.env.KAVRIX_TEST_PRIVATE_DISPLAYS === '1') args.push('-nolock');
    const proc = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let answer = '';
    proc.stdio[3].on('data', (chunk) => {
      answer += chunk.toString();
      if (answer.endsWith('\n')) resolve({ name: `:${answer.trim()}`, proc });
    });
    proc.on('error', reject);
    proc.on('exit', () => reject(new Error('Xvfb ended before it took a display')));
  });
}

const TYPES = {
  '.mp4': 'video/mp4', '.mkv': 'video/x-matroska', '.webm': 'video/webm', '.gif': 'image/gif', '.html': 'text/html',
};

// Files of `dir`, with byte ranges (the media element seeks through them).
function serve(dir) {
  const server = http.createServer((req, res) => {
    const name = path.basename(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = path.join(dir, name || 'index.html');
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const start = range[1] ? Number(range[1]) : 0;
      const end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      res.writeHead(206, {
        'Content-Type': type,
        'Content-Length': end - start + 1,
        'Content-Range': `bytes ${start}-${end}/${size}`,
        'Accept-Ranges': 'bytes',
      });
      fs.createReadStream(file, { start, end }).pipe(res);
    } else {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes' });
      fs.createReadStream(file).pipe(res);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The DevTools protocol over --remote-debugging-pipe: JSON messages ended
// by a NUL byte, commands on fd 3, answers and events on fd 4.
class DevTools {
  constructor(chromium, profile) {
    const args = [
      '--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--mute-audio',
      '--autoplay-policy=no-user-gesture-required', `--user-data-dir=${profile}`,
      '--remote-debugging-pipe', 'about:blank',
    ];
    // Chromium will not start as root with its sandbox on.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    // A process group of its own, so that its helper processes (zygote,
    // renderers, utility) can be ended and waited for with it.
    this.proc = spawn(chromium, args, {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true,
    });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    // A command written after Chromium has gone fails on its own.
    this.proc.stdio[3].on('error', () => {});
    this.next = 1;
    this.pending = new Map();
    this.listeners = [];
    let buffered = Buffer.alloc(0);
    this.proc.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      let end;
      while ((end = buffered.indexOf(0)) >= 0) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        if (message.id && this.pending.has(message.id)) {
          const { resolve, reject } = this.pending.get(message.id);
          this.pending.delete(message.id);
          if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
          else resolve(message.result);
        } else {
          for (const l of this.listeners) l(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.proc.stdio[3].write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  event(method, sessionId) {
    return new Promise((resolve) => {
      const l = (m) => {
        if (m.method === method && m.sessionId === sessionId) {
          this.listeners.splice(this.listeners.indexOf(l), 1);
          resolve(m.params);
        }
      };
      this.listeners.push(l);
    });
  }

  // Asks Chromium to close, kills whatever of its process group is left
  // after that (or after 10 s), and resolves once none of the group runs, so
  // that nothing writes into the profile any more.
  async close() {
    const group = this.proc.pid;
    const ended = new Promise((resolve) => {
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) resolve();
      else this.proc.on('exit', resolve);
    });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    this.send('Browser.close').catch(() => {});
    await Promise.race([ended, sleep(10000)]);
    const alive = () => {
      try {
        process.kill(-group, 0);
        return true;
      } catch (e) {
        return e.code !== 'ESRCH';
      }
    };
    try { process.kill(-group, 'SIGKILL'); } catch (e) { /* already gone */ }
    await ended;
    for (let waited = 0; alive() && waited < 30000; waited += 20) await sleep(20);
  }
}

// Runs in the page: the media element's length and the colour of picture
// `frame` at (x, y), or the GIF's frames as Chromium decodes them.
const PAGE_CHECK = async ({ name, kind, time, x, y }) => {
  const canvas = document.createElement('canvas');
  const pixelOf = (source, w, h) => {
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.drawImage(source, 0, 0);
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  };
  if (kind === 'gif') {
    const data = await (await fetch(name)).arrayBuffer();
    const decoder = new ImageDecoder({ data, type: 'image/gif' });
    await decoder.tracks.ready;
    const frames = decoder.tracks.selectedTrack.frameCount;
    let microseconds = 0;
    let first = null;
    for (let i = 0; i < frames; ++i) {
      const { image } = await decoder.decode({ frameIndex: i });
      microseconds += image.duration;
      if (i === 0) first = pixelOf(image, image.displayWidth, image.displayHeight);
      image.close();
    }
    return { duration: microseconds / 1e6, frames, pixel: first };
  }
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  document.body.appendChild(video);
  const failed = new Promise((_, reject) => {
    video.onerror = () => reject(new Error(`media error ${video.error && video.error.code}: ${video.error && video.error.message}`));
  });
  const step = (what, promise) => Promise.race([promise, failed, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(`no ${what} within 20 s (readyState ${video.readyState}, networkState ${video.networkState})`)), 20000))]);
  video.src = name;
  await step('loadeddata', new Promise((r) => { video.onloadeddata = r; }));
  const duration = video.duration;
  video.currentTime = time;
  await step('seeked', new Promise((r) => { video.onseeked = r; }));
  return { duration, pixel: pixelOf(video, video.videoWidth, video.videoHeight) };
};

async function main() {
  const chromium = findChromium();
  if (!chromium) {
    console.log('SKIP: no chromium on PATH (Debian package chromium), nor KAVRIX_CHROMIUM');
    return SKIP;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrix-chromium-'));
  const profile = path.join(dir, 'profile');
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>playback</title>');
  const cases = [
    { name: 'clip.mp4', kind: 'video', args: ['--fps', '60', '--duration', '2', '--region', '0,0,320,240'] },
    { name: 'clip.mkv', kind: 'video', args: ['--fps', '30', '--duration', '2', '--region', '0,0,320,240'] },
    { name: 'clip.webm', kind: 'video', args: ['--fps', '30', '--duration', '2', '--region', '0,0,320,240'] },
    { name: 'clip.gif', kind: 'gif', args: ['--fps', '60', '--duration', '2', '--region', '0,0,160,120'] },
    { name: 'still.mp4', kind: 'video', still: true, args: ['--vfr', '--fps', '30', '--duration', '2'] },
    { name: 'still.webm', kind: 'video', still: true, args: ['--vfr', '--fps', '30', '--duration', '2'] },
    { name: 'paused.mp4', kind: 'video', paused: true, args: ['--fps', '30', '--duration', '2', '--region', '0,0,320,240'] },
    { name: 'paused.mkv', kind: 'video', paused: true, args: ['--fps', '30', '--duration', '2', '--region', '0,0,320,240'] },
    { name: 'paused.webm', kind: 'video', paused: true, args: ['--fps', '30', '--duration', '2', '--region', '0,0,320,240'] },
  ];
  const still = await startStillScreen();
  try {
    for (const c of cases) {
      c.report = c.paused ? await recordPaused(dir, c.name, c.args)
                          : record(dir, c.name, c.args, c.still ? still.name : null);
    }
  } finally {
    still.proc.removeAllListeners('exit');
    still.proc.kill('SIGTERM');
  }

  const server = await serve(dir);
  const devtools = new DevTools(chromium, profile);
  const failures = [];
  let skipped = null;
  try {
    const { targetId } = await devtools.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
    await devtools.send('Page.enable', {}, sessionId);
    const loaded = devtools.event('Page.loadEventFired', sessionId);
    await devtools.send('Page.navigate', { url: `http://127.0.0.1:${server.address().port}/index.html` }, sessionId);
    await loaded;
    for (const c of cases) {
      const fps = Number(c.args[c.args.indexOf('--fps') + 1]);
      // The middle of picture `frame`, for the video; the GIF's first picture.
      const frame = c.kind === 'gif' ? 0 : fps;
      const probe = { name: c.name, kind: c.kind, time: (frame + 0.5) / fps, x: 100, y: 60 };
      const { result, exceptionDetails } = await devtools.send('Runtime.evaluate', {
        expression: `(${PAGE_CHECK.toString()})(${JSON.stringify(probe)})`,
        awaitPromise: true,
        returnByValue: true,
      }, sessionId);
      if (exceptionDetails) {
        const text = exceptionDetails.exception ? exceptionDetails.exception.description : exceptionDetails.text;
        if (c.name.endsWith('.mp4') && /media error 4/.test(text)) {
          skipped = `this Chromium cannot play H.264 (${text})`;
          break;
        }
        failures.push(`${c.name}: ${text}`);
        continue;
      }
      const shown = result.value;
      const reported = c.report.duration_s;
      // The report has two decimals; a GIF rounds each delay to 1/100 s and
      // the conversion may keep or drop a picture at either end.
      const tolerance = c.kind === 'gif' ? 2 / fps + 0.04 : 0.005 + 0.001;
      const expected = c.still ? [0, 0, 0] : patternAt(frame, probe.x, probe.y);
      const colourTolerance = c.kind === 'gif' ? 24 : 12;
      const off = shown.pixel.map((v, i) => Math.abs(v - expected[i]));
      console.log(`${c.name}: Chromium shows ${shown.duration.toFixed(3)} s, report ${reported.toFixed(2)} s; ` +
                  `picture ${frame} at (${probe.x},${probe.y}) rgb(${shown.pixel}) for rgb(${expected})`);
      if (Math.abs(shown.duration - reported) > tolerance) {
        failures.push(`${c.name}: length ${shown.duration} s in Chromium, ${reported} s in the report`);
      }
      if (Math.max(...off) > colourTolerance) {
        failures.push(`${c.name}: picture ${frame} is rgb(${shown.pixel}), the pattern has rgb(${expected})`);
      }
    }
  } finally {
    await devtools.close();
    server.close();
    // Chromium's helper processes may still be leaving files in the profile.
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
  if (skipped) {
    console.log(`SKIP: ${skipped}`);
    return SKIP;
  }
  for (const f of failures) console.error(`FAIL ${f}`);
  return failures.length ? 1 : 0;
}

const watchdog = setTimeout(() => {
  console.error('FAIL: no answer from Chromium within 120 s');
  process.exit(1);
}, 120000);
main().then((code) => {
  clearTimeout(watchdog);
  process.exit(code);
}, (e) => {
  console.error(`FAIL ${e.stack || e}`);
  process.exit(1);
});
