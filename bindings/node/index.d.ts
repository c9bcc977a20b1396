// Types of the kavrix Node binding (index.js).

/** A rectangle in pixels: x and y at least 0, w and h at least 1. */
export type Region = [x: number, y: number, w: number, h: number] | { x: number; y: number; w: number; h: number };

/** Where the pixels came from: an X server, or the test pattern. */
export type PixelSource = 'x11' | 'pattern';

export interface DisplayInfo {
  index: number;
  width: number;
  height: number;
  refresh_hz: number;
  /** Further keys that newer libraries add (monitors, ...). */
  [key: string]: unknown;
}

export interface ProbeReport {
  displays: DisplayInfo[];
  capture_method: string;
  can_audio: boolean;
  [key: string]: unknown;
}

export interface ScreenshotReport {
  ok: true;
  output: string;
  width: number;
  height: number;
  size_bytes: number;
  source: PixelSource;
  [key: string]: unknown;
}

export interface StatusReport {
  progress_percent: number;
  elapsed_s: number;
  size_mb: number;
  /** true while the recording is paused; left out otherwise. */
  paused?: true;
  /** The memory the replay buffer holds, in MiB; only with replayS. */
  replay_mb?: number;
  dropped_frames: number;
  /** Only in the report that RecordingError carries. */
  error?: string;
  /** The pictures encoded so far; the report's last key. */
  frames: number;
  [key: string]: unknown;
}

export interface StopReport {
  output: string;
  size_mb: number;
  duration_s: number;
  frames: number;
  dropped_frames: number;
  /** The chapter marks set; only when there were any. */
  marks?: number;
  source: PixelSource;
  /** Only in the report that RecordingError carries. */
  error?: string;
  [key: string]: unknown;
}

/** Options that screenshots and recordings share. null or undefined leaves a key out. */
export interface CaptureOptions {
  /** Screen number, 0 and up (default 0). */
  display?: number | null;
  /** The rectangle to capture; a screenshot's is clipped to the screen. */
  region?: Region | null;
  /** A monitor of the screen, by index or by name ('DP-1'). */
  monitor?: number | string | null;
  /**
   * An X window id, 1 to 0x1fffffff, or its text in 0x hex or decimal
   * ('0x4003de', as xdotool prints it) (Electron:
   * `win.getNativeWindowHandle().readUInt32LE(0)`).
   */
  window?: number | string | null;
  /** Draw the mouse pointer. */
  cursor?: boolean | null;
  /**
   * Take the moving test pattern (1920x1080, display 0) and ask no X server.
   * Without it a picture that would be the pattern (no server answers, the
   * window does not exist, the region lies outside the screen) throws, and
   * so does stopping a recording of which no frame came from an X server.
   */
  testPattern?: boolean | null;
}

export interface ScreenshotOptions extends CaptureOptions {
  /**
   * 0 (stored, as large as the raw pixels) to 9; 1 by default, as the kavrix
   * program writes them (about a hundred times smaller, as fast).
   */
  pngLevel?: number | null;
  /** 1 to 100, for a name ending in .jpg or .jpeg. */
  quality?: number | null;
}

/** The report of a replay save. */
export interface ReplayReport {
  output: string;
  size_mb: number;
  duration_s: number;
  frames: number;
  [key: string]: unknown;
}

export interface RecordingOptions extends CaptureOptions {
  /** 1 to 120 (default 30). */
  fps?: number | null;
  /** Above 100 (default 8000). */
  bitrateKbps?: number | null;
  /** An animated GIF; implied by a name ending in .gif, and needs one. */
  gif?: boolean | null;
  /** 'variable': a picture is encoded only where the screen changed (the
   * file lasts as long all the same); default 'constant'. */
  frameRateMode?: 'constant' | 'variable' | null;
  /**
   * 1 to 600: the last N seconds are kept in memory for saveReplay(). With
   * it, a file name of null, undefined or '' records into memory alone (no
   * file; the stop report's output is ''). Not for a GIF.
   */
  replayS?: number | null;
  /** One JSON line per encoded picture in FILE.frames.jsonl beside the file; needs a file. */
  frameTimes?: boolean | null;
  /** The sound track: 'silent' (the default), 'none', 'system' (the default
   * sink's monitor), 'mic' (the default source), 'both' (mixed) or a sound
   * source's name. */
  audio?: 'silent' | 'none' | 'system' | 'mic' | 'both' | (string & {}) | null;
  /** Constant quality instead of bitrateKbps (not with it): 0 (best) to 51
   * for H.264, to 63 for VP9 (.webm); out of the file's range the start
   * fails (code -1). */
  crf?: number | null;
  /** The encoder's speed: 'ultrafast' (the default) to 'placebo' (x264's
   * names; VP9 maps them onto its speeds); another name fails (code -1). */
  preset?: 'ultrafast' | 'superfast' | 'veryfast' | 'faster' | 'fast' | 'medium' | 'slow' |
    'slower' | 'veryslow' | 'placebo' | null;
}

export interface WritePngOptions {
  order?: 'rgba' | 'bgra';
  /** Bytes between row starts; 0 for width * 4. */
  stride?: number;
}

/** A failed library call. */
export class KavrixError extends Error {
  /** The library function, e.g. 'kavrix_screenshot'. */
  readonly function: string;
  /** Its return code (0 for a RecordingError). */
  readonly code: number;
  /** The library's last-error text, or the meaning of a PNG writer's code. */
  readonly lastError: string;
}

/**
 * A recording whose worker failed (the report carries `error`), or one that
 * is the test pattern (`source: 'pattern'`) without `testPattern: true`:
 * the calls returned 0.
 */
export class RecordingError extends KavrixError {
  readonly code: 0;
  readonly report: StatusReport | StopReport;
}

export class Recording implements Disposable, AsyncDisposable {
  /**
   * Starts recording into `path` (with replayS, null, undefined or '' for
   * memory alone); throws TypeError, RangeError or KavrixError.
   */
  constructor(path: string | null | undefined, options?: RecordingOptions | null);
  /**
   * Records while `body` runs (awaited), then stops with stopAsync(), also
   * when the body throws. Resolves to the stop report; rejects with
   * RecordingError when the recording failed, or with the body's error.
   */
  static run(path: string | null | undefined, options: RecordingOptions | null | undefined,
             body: (recording: Recording) => unknown): Promise<StopReport>;
  readonly path: string;
  /** The library's handle (1 to 8). */
  readonly job: number;
  /** True until the file is finished. */
  readonly running: boolean;
  /** The stop report, once stopped. */
  readonly result: StopReport | null;
  /** Progress; throws RecordingError once the recording has failed. */
  status(): StatusReport;
  /**
   * Stops and waits for the file, blocking the thread; throws RecordingError
   * when it failed or is the test pattern unasked (the file is kept).
   */
  stop(): StopReport;
  /** Stops on a worker thread; rejects with RecordingError. */
  stopAsync(): Promise<StopReport>;
  /**
   * Pauses: nothing is captured until resume(), and the file's time line
   * leaves no gap. Throws KavrixError: codes.STATE when paused already,
   * codes.NOT_RUNNING when the recording has ended, codes.ARGUMENT once stopped.
   */
  pause(): void;
  /** Resumes where it left off; throws as pause() does (codes.STATE when not paused). */
  resume(): void;
  /** True between pause() and resume(); false once stopped. */
  readonly paused: boolean;
  /**
   * A chapter mark at the recorded time of now (UTF-8, 255 bytes kept at
   * most; 1000 marks a recording); counted in the stop report's `marks`.
   */
  mark(title: string): void;
  /**
   * Writes the last replayS seconds into `path` (.mp4, .mov, .mkv, .webm)
   * while the recording goes on, blocking the thread. Throws KavrixError:
   * codes.NO_REPLAY without replayS, codes.WRITE when the file could not be
   * written, codes.NOT_RUNNING, codes.ARGUMENT once stopped.
   */
  saveReplay(path: string): ReplayReport;
  /** saveReplay() on a worker thread, queued after earlier asynchronous calls. */
  saveReplayAsync(path: string): Promise<ReplayReport>;
  /** The replay buffer's memory in MiB, from the status report; null without replayS or once stopped. */
  readonly replayMb: number | null;
  /** `using rec = ...`: stop() at the end of the block. */
  [Symbol.dispose](): void;
  /** `await using rec = ...`: stopAsync() at the end of the block. */
  [Symbol.asyncDispose](): Promise<void>;
}

/** Loads the library (path, $KAVRIX_LIBRARY, build/ of the checkout, the system) and says from where. */
export function load(libraryPath?: string | null): string;
/** The library's version text, e.g. "1.0.0". */
export function version(): string;
export function probe(): ProbeReport;
export function screenshot(path: string, options?: ScreenshotOptions | null): ScreenshotReport;
/** screenshot() on a worker thread, queued after every earlier asynchronous call. */
export function screenshotAsync(path: string, options?: ScreenshotOptions | null): Promise<ScreenshotReport>;
export function writePng(path: string, width: number, height: number,
                         pixels: ArrayBufferView | ArrayBuffer, options?: WritePngOptions): void;

/**
 * The codes of the grabber functions, windows() and the recording controls
 * (KAVRIX_E_* of kavrix.h), as KavrixError's `code`.
 */
export const codes: Readonly<{
  ARGUMENT: -1; TARGET: -2; MEMORY: -3; NO_SERVER: -5; SERVER_LOST: -6; HANDLE: -7; CLOSED: -8;
  BUFFER: -9; OTHER_PROCESS: -10; NO_DAMAGE: -11; NOT_RUNNING: -12; STATE: -13; NO_REPLAY: -14;
  WRITE: -15;
}>;

/** The X server and screen of a grabber or of windows(). */
export interface ServerOptions {
  /**
   * An X display name (':1', ':0.1', 'host:2'; default DISPLAY, else ':99',
   * else ':0'), or, as in the other calls, a screen number.
   */
  display?: string | number | null;
  /** The screen number (default: the one the display name gives, else 0). */
  screen?: number | null;
}

export interface GrabberOptions extends ServerOptions {
  region?: Region | null;
  monitor?: number | string | null;
  window?: number | string | null;
  cursor?: boolean | null;
  /** Every frame is the moving test pattern (1920x1080); no X server asked. */
  testPattern?: boolean | null;
}

/** The bytes of a pixel: blue, green, red, alpha (the server's own); red, green, blue, alpha; red, green, blue. */
export type PixelOrder = 'bgra' | 'rgba' | 'rgb';

export interface GrabOptions {
  /** A Buffer of the frame's own, filled with one copy (default: a view of the grabber's memory, no copy). */
  copy?: boolean;
  order?: PixelOrder;
  /** Read the source even when nothing changed. */
  always?: boolean;
}

export interface FramesOptions extends GrabOptions {
  /** Frames a second, above 0 and at most 1000 (default 30). */
  fps?: number;
}

export interface ChangeRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Frame {
  width: number;
  height: number;
  /** Bytes between row starts. */
  stride: number;
  order: PixelOrder;
  /** False when nothing changed since the previous grab (nothing was read). */
  changed: boolean;
  /** What changed since the previous grab; absent where the server cannot tell (no XDamage). */
  rects?: ChangeRect[];
  /** The grab's number, 1 for the first. */
  sequence: number;
  /** True when read from the X server, false for the test pattern. */
  fromScreen: boolean;
  /** The size differs from the previous grab's. */
  resized: boolean;
  /** The source's origin: in the screen, or in the window. */
  x: number;
  y: number;
  /**
   * The rows, `stride` bytes apart. Without `copy`: a view of the grabber's
   * own memory in the library, nothing copied (never write to it), valid
   * until the next grab or close of the grabber. After the next grab it
   * shows that grab's pixels; while the frame stays in place, the next
   * frame's `data` is the very same Buffer. After close() (or the grabber's
   * collection) the library's grabber is kept while such a view is
   * referenced, so it still shows the last pixels, and goes once the views
   * are collected. But a grab that follows a change of the source's size
   * or place (`resized`, a window found anew) moves the frame, and the
   * library frees the old memory: reading an earlier view then may crash
   * the process. In order 'bgra' its fourth byte is the server's as it came
   * (0 on a depth-24 screen); 'rgba', 'rgb' and copies make it 255. Keep a
   * frame with `copy: true` or `Buffer.from(data)`. Where the runtime
   * forbids views of outside memory (Electron), it is memory of the
   * grabber's own, reused, that the next grab overwrites.
   * With `copy: true`: a Buffer of the frame's own.
   */
  data: Buffer;
}

export interface PacedFrame extends Frame {
  /** Slots of the clock skipped just before this frame. */
  missed: number;
}

export interface FrameIterator extends AsyncIterableIterator<PacedFrame> {
  /** Slots of the clock skipped so far. */
  readonly missed: number;
}

export interface GrabberInfo {
  width: number;
  height: number;
  x: number;
  y: number;
  method: 'shm' | 'core' | 'pattern';
  /** Whether changes are known (XDamage). */
  damage: boolean;
  grabs: number;
  /** Grabs that read the server. */
  reads: number;
  [key: string]: unknown;
}

export interface WindowInfo {
  id: number;
  title: string;
  class: string;
  instance: string;
  /** 0 when unknown. */
  pid: number;
  x: number;
  y: number;
  width: number;
  height: number;
  mapped: boolean;
  stacking: number;
  [key: string]: unknown;
}

/**
 * Reads one source of a screen into memory again and again over one X
 * connection. One call at a time per grabber: while one of its ...Async
 * calls is queued or running, its synchronous calls throw.
 */
export class Grabber implements Disposable {
  /** Throws TypeError, RangeError or KavrixError (codes.NO_SERVER, codes.TARGET, ...). */
  constructor(options?: GrabberOptions | null);
  readonly handle: number;
  readonly closed: boolean;
  grab(options?: GrabOptions | null): Frame;
  /** grab() on a worker thread, after the grabber's earlier asynchronous calls. */
  grabAsync(options?: GrabOptions | null): Promise<Frame>;
  /** Frames paced on the clock; ends when the grabber is closed. */
  frames(options?: FramesOptions | null): FrameIterator;
  /** Whether the source changed since the latest grab; throws codes.NO_DAMAGE where unknown. */
  changed(): boolean;
  /** True once the source changed, false after timeoutMs (undefined or negative: no limit). */
  waitForChange(timeoutMs?: number | null): Promise<boolean>;
  /** What changed between the latest grab and the one before it. */
  changes(): ChangeRect[];
  info(): GrabberInfo;
  /**
   * Idempotent; earlier asynchronous calls finish first. The library's
   * grabber goes at once, or once the lent frames' `data` still referenced
   * are collected.
   */
  close(): void;
  /** `using g = new Grabber(...)`: close() at the end of the block. */
  [Symbol.dispose](): void;
}

/** The top-level windows of a screen, bottom first. */
export function windows(options?: ServerOptions | null): WindowInfo[];
