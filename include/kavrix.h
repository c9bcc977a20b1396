/*
 * Kavrix: screen capture for X11 desktops.
 *
 * Every function that can fail returns 0 on success and a small negative code
 * on failure. The kavrix_ functions then leave a message in kavrix_last_error().
 * Out-parameters are written only on success. Report pointers point into
 * buffers owned by the library: copy the text before the next call of the same
 * kind rewrites it, and never free it.
 *
 * Reports are one-line UTF-8 JSON objects in every locale: numbers are
 * written with a decimal point whatever LC_NUMERIC says (1.52, never 1,52),
 * and bytes of a path that are not UTF-8 appear as \ufffd, while valid
 * multi-byte characters stay as they are. Only a path long enough to push a
 * report past its 1023 bytes cuts the report short.
 *
 * "source" in the screenshot and stop reports tells where the pixels came
 * from: "x11" when the screenshot, or at least one frame of the recording,
 * was read from an X server; "pattern" when all of it is the test pattern
 * (no X server answered, or the server refused the rectangle).
 *
 * The library keeps shared state without locks: make one call at a time.
 */
#ifndef KAVRIX_H
#define KAVRIX_H

#include <stdint.h>

#if defined(KAVRIX_BUILDING_LIBRARY)
#define KAVRIX_API __attribute__((visibility("default")))
#else
#define KAVRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, "1.0.0". Always the same pointer. */
KAVRIX_API const char* kavrix_version(void);

/* The message of the latest failure of a kavrix_ function; the empty text
 * before the first failure. Never null, always the same pointer. */
KAVRIX_API const char* kavrix_last_error(void);

/* Describes the first screen as a one-line JSON report:
 * {"displays":[{"index":0,"width":W,"height":H,"refresh_hz":60}],
 *  "capture_method":"x11","can_audio":true}
 * Returns 0, or -1 when out_json is null. */
KAVRIX_API int32_t kavrix_probe(const char** out_json);

/* Writes a PNG screenshot of a screen or of a region of it.
 * options_json (may be null): {"display":N,"region":{"x":..,"y":..,"w":..,"h":..}}
 * out_json (may be null) receives
 * {"ok":true,"output":"PATH","width":W,"height":H,"size_bytes":N,"source":"x11"}
 * ("source":"pattern" for the test pattern).
 * Returns 0; -1 empty path; -2 display index out of range;
 * -3 out of memory; -4 the PNG file could not be written. */
KAVRIX_API int32_t kavrix_screenshot(const char* output_path, const char* options_json,
                                     const char** out_json);

/* Starts recording the screen (or a region of it) into output_path in the
 * background: H.264 (else MPEG-4) in the container the file name's extension
 * names, with a silent stereo AAC track; with "gif":true an animated GIF,
 * made by the ffmpeg program when the job is stopped.
 * options_json (may be null): {"display":N,"fps":1..120,"bitrate_kbps":N,
 *  "gif":true,"region":{"x":..,"y":..,"w":..,"h":..}}
 * *job receives the handle, 1 to 8. Returns 0; -1 empty or too long path, or
 * null job; -2 display index out of range; -3 eight jobs already running;
 * -4 the recording thread could not be created, or the recording module
 * (libkavrix-record, which the library loads from its own folder on the first
 * call) could not be loaded. */
KAVRIX_API int32_t kavrix_start(const char* output_path, const char* options_json,
                                int32_t* job);

/* Reports a job's progress:
 * {"progress_percent":0,"elapsed_s":E,"size_mb":S,"dropped_frames":D}
 * When the recording has failed (its file could not be written: a missing
 * folder, a directory, an extension with no container or one that cannot
 * hold the video, a .gif name without "gif":true), a last key holds the
 * recording's own message: ...,"dropped_frames":D,"error":"TEXT"}.
 * The stop report also carries it when the file could not be written to the
 * end (a full disk or an I/O error, e.g. "av_interleaved_write_frame failed:
 * -28"; the file keeps what was written) or the GIF conversion failed
 * ("gif conversion failed: exit status 1").
 * Returns 0, or -1 when out_json is null or the handle names no live job. */
KAVRIX_API int32_t kavrix_status(int32_t job, const char** out_json);

/* Stops a job, waits until its file is finished and frees the handle.
 * out_json (may be null) receives
 * {"output":"PATH","size_mb":S,"duration_s":T,"frames":N,"dropped_frames":D,
 *  "source":"x11"}
 * ("source" as for screenshots), and after it "error":"TEXT" as in the status
 * report when the recording failed; the report stays readable until a new
 * job takes the handle.
 * Returns 0 (also for a recording that failed), or -1 when the handle names
 * no live job. */
KAVRIX_API int32_t kavrix_stop(int32_t job, const char** out_json);

/* Write 32-bit pixels as an uncompressed PNG file. stride is the distance in
 * bytes between row starts; 0 or less means width * 4.
 * Returns 0; -1 invalid argument; -2 the file cannot be created;
 * -3 the file could not be written completely; -4 and -5 out of memory. */
KAVRIX_API int32_t write_png_rgba(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride);
KAVRIX_API int32_t write_png_bgra(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIX_H */
