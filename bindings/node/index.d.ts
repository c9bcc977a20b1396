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
  dropped_frames: number;
  /** Only in the report that RecordingError carries. */
  error?: string;
  [key: string]: unknown;
}

export interface StopReport {
  output: string;
  size_mb: number;
  duration_s: number;
  frames: number;
  dropped_frames: number;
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
   * An X window id, 1 to 0x1fffffff (Electron:
   * `win.getNativeWindowHandle().readUInt32LE(0)`).
   */
  window?: number | null;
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
  /** 0 (stored, the default and fastest) to 9. */
  pngLevel?: number | null;
  /** 1 to 100, for a name ending in .jpg or .jpeg. */
  quality?: number | null;
}

export interface RecordingOptions extends CaptureOptions {
  /** 1 to 120 (default 30). */
  fps?: number | null;
  /** Above 100 (default 8000). */
  bitrateKbps?: number | null;
  /** An animated GIF; implied by a name ending in .gif, and needs one. */
  gif?: boolean | null;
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
  /** Starts recording into `path`; throws TypeError, RangeError or KavrixError. */
  constructor(path: string, options?: RecordingOptions | null);
  /**
   * Records while `body` runs (awaited), then stops with stopAsync(), also
   * when the body throws. Resolves to the stop report; rejects with
   * RecordingError when the recording failed, or with the body's error.
   */
  static run(path: string, options: RecordingOptions | null | undefined,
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
