// Types of the kavrix Node binding (index.js).

export type Region = [x: number, y: number, w: number, h: number] | { x: number; y: number; w: number; h: number };

export interface ProbeReport {
  displays: { index: number; width: number; height: number; refresh_hz: number }[];
  capture_method: string;
  can_audio: boolean;
}
export type PixelSource = 'x11' | 'pattern';
export interface ScreenshotReport { ok: true; output: string; width: number; height: number; size_bytes: number; source: PixelSource }
export interface StatusReport { progress_percent: number; elapsed_s: number; size_mb: number; dropped_frames: number; error?: string }
export interface StopReport { output: string; size_mb: number; duration_s: number; frames: number; dropped_frames: number; source: PixelSource; error?: string }

export interface RecordingOptions {
  fps?: number;
  bitrateKbps?: number;
  display?: number;
  region?: Region | null;
  gif?: boolean;
}

export class KavrixError extends Error {
  readonly function: string;
  readonly code: number;
  readonly lastError: string;
}

export class Recording {
  constructor(path: string, options?: RecordingOptions);
  static run(path: string, options: RecordingOptions | undefined,
             body: (recording: Recording) => unknown): Promise<StopReport>;
  readonly path: string;
  readonly job: number;
  readonly running: boolean;
  result: StopReport | null;
  status(): StatusReport;
  stop(): StopReport;
}

export function load(libraryPath?: string): string;
export function version(): string;
export function probe(): ProbeReport;
export function screenshot(path: string, options?: { display?: number; region?: Region | null }): ScreenshotReport;
export function writePng(path: string, width: number, height: number,
                         pixels: ArrayBufferView | ArrayBuffer,
                         options?: { order?: 'rgba' | 'bgra'; stride?: number }): void;
