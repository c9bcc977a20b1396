/*
 * Kavrix: screen capture for X11 desktops.
 *
 * Every function that can fail returns 0 on success and a small negative code
 * on failure. The kavrix_ functions then leave a message in kavrix_last_error().
 * Out-parameters are written only on success. Report pointers point into
 * buffers owned by the library: copy the text before the next call of the same
 * kind rewrites it, and never free it.
 *
 * The library keeps shared state without locks: make one call at a time
 * (grabbers excepted: see GRABBERS).
 *
 * OPTION KEYS
 *
 * options_json of kavrix_screenshot ("shot" below), kavrix_start
 * ("start"), kavrix_grabber_open ("grabber": the keys that "shot" reads
 * for its picture) and kavrix_windows ("windows": "display"): a standard
 * JSON object, or null. A key that is missing, of
 * another type or out of range keeps its default; a text that is not
 * standard JSON, or whose top level is not an object, gives the defaults for
 * every key. Other keys ("codec" among them) are ignored, and so
 * is a key that the call does not read. A boolean key counts only the value
 * true; anything else means false.
 *
 *  key             values                                default     read by
 *  --------------  ------------------------------------  ----------  -----------
 *  "display"       screen number, 0 and up; only 0       0           shot, start
 *                  with no server or "test_pattern"
 *                  (another one gives code -2)
 *  "region"        {"x":X,"y":Y,"w":W,"h":H}, integers   the whole   shot, start
 *                  relative to the monitor or window     screen,
 *                  taken; w and h count only when both   monitor or
 *                  are above 0. A screenshot clips it    window
 *                  at the right and bottom edges and
 *                  makes a negative x or y 0; a
 *                  recording keeps its size, made even
 *                  and at least 16
 *  "monitor"       an index into the screen's            none        shot, start
 *                  "monitors" in the probe report (0
 *                  and up), or a monitor's name
 *                  ("DP-1"); with no server (or
 *                  "test_pattern") the one monitor
 *                  0, "screen". One that names no
 *                  monitor (also a negative index) is
 *                  refused with code -2
 *  "window"        an X window id, 1 to 0x1FFFFFFF: a    none        shot, start
 *                  number, or its text ("0x3a00007",
 *                  or decimal); wins over "monitor".
 *                  Any other value but null (0,
 *                  negative, past 29 bits, not an
 *                  integer) is a window that does not
 *                  exist: a screenshot of it is the
 *                  test pattern, a recording is
 *                  refused with code -2 (unless
 *                  "test_pattern")
 *  "cursor"        true: the pointer drawn into the      false       shot, start
 *                  picture, or into every frame
 *  "test_pattern"  true: every picture is the test       false       shot, start
 *                  pattern of the headless screen 0
 *                  (1920 x 1080); no X connection
 *  "png_level"     0 (stored blocks, uncompressed) to    0           shot (PNG)
 *                  9 (deflate at that level)
 *  "quality"       1 to 100                              90          shot (JPEG)
 *  "fps"           1 to 120                              30          start
 *  "bitrate_kbps"  video bit rate in kbit/s, above 100   8000        start
 *  "crf"           constant quality instead of the bit   none        start
 *                  rate: 0 (best) to 51 for H.264, to
 *                  63 for VP9 (a .webm or .ivf name);
 *                  libx264 and libvpx take it, other
 *                  encoders keep the bit rate. Unlike
 *                  the keys above, a value that is no
 *                  integer or out of the file's range,
 *                  or one given with "bitrate_kbps",
 *                  is refused with code -1
 *  "preset"        the encoder's speed: "ultrafast",     "ultra-     start
 *                  "superfast", "veryfast", "faster",    fast"
 *                  "fast", "medium", "slow", "slower",
 *                  "veryslow", "placebo" (x264's
 *                  presets; the tune stays
 *                  "zerolatency"). VP9: realtime
 *                  cpu-used 8, 7, 6, 5, good 4 to 0,
 *                  best 0. Another value: code -1
 *  "gif"           true: an animated GIF (kavrix_start)  false       start
 *  "frame_rate_mode"
 *                  "constant": a picture every slot;     "constant"  start
 *                  "variable": only the slots whose
 *                  picture changed are encoded, the
 *                  picture before lasting until then,
 *                  the last one sent again at the last
 *                  slot (the file as long as with
 *                  "constant"); key pictures stay at
 *                  most 2 s apart. Another value:
 *                  "constant"
 *  "audio"         the sound track of a recording:        "silent"    start
 *                  "silent": a silent track; "none":
 *                  no track; "system": what the
 *                  default sink plays (its monitor,
 *                  @DEFAULT_MONITOR@); "mic": the
 *                  default source (@DEFAULT_SOURCE@);
 *                  "both": the two mixed; any other
 *                  text: the PulseAudio source of that
 *                  name ("alsa_input...", "....monitor";
 *                  up to 255 bytes; longer, or empty:
 *                  "silent"). Captured sound is read
 *                  from the PulseAudio server (or
 *                  PipeWire's) that PULSE_SERVER or the
 *                  user's session names, never started
 *                  for it; where none answers within
 *                  2 s, or it lacks the source, the
 *                  track is silent (see "audio_error").
 *                  A GIF has no sound
 *  "x_display"     the X display to open (":1", ":0.1")  DISPLAY,    grabber,
 *                  for the calls that read it; its       ":99",      windows
 *                  screen is the "display" unless that   ":0"
 *                  is given
 *
 * REPORT KEYS
 *
 * Reports are one-line UTF-8 JSON objects in every locale: numbers are
 * written with a decimal point whatever LC_NUMERIC says (1.52, never 1,52),
 * and bytes of a path that are not UTF-8 appear as \ufffd, while valid
 * multi-byte characters stay as they are. Only a path long enough to push a
 * report past its 1023 bytes cuts the report short. Each function below
 * shows the order of its report's keys.
 *
 * The reports: "probe" (kavrix_probe), "shot" (kavrix_screenshot), "status"
 * (kavrix_status) and "stop" (kavrix_stop).
 *
 *  key                meaning                                    reports
 *  -----------------  -----------------------------------------  ------------
 *  "displays"         the server's screens, in order; with no    probe
 *                     server the headless screen 0 alone
 *   "index"           a screen's number (option "display")       probe
 *   "width","height"  a screen's size in pixels                  probe
 *   "refresh_hz"      60                                         probe
 *   "monitors"        a screen's monitors (RandR 1.5; without    probe, not
 *                     it one, "screen", the whole screen)        headless
 *    "name"           a monitor's name                           probe
 *    "x","y"          its origin in the screen                   probe
 *    "width","height" its size in pixels                         probe
 *    "primary"        true for the primary monitor               probe
 *    "refresh_hz"     its mode's rate, rounded (60 when the      probe
 *                     mode has no timing)
 *  "capture_method"   "x11"                                      probe
 *  "can_audio"        true                                       probe
 *  "truncated"        true: monitors, then screens, were left    probe (a)
 *                     out whole to fit 4096 bytes
 *  "xwayland"         true: the server is XWayland, which shows   probe (i)
 *                     X11 windows only (a Wayland session's
 *                     own windows are black in its pictures)
 *  "ok"               true                                       shot
 *  "output"           the path as given                          shot, stop
 *  "width","height"   the picture's size in pixels               shot,
 *                                                                stop (b)
 *  "size_bytes"       the file's size in bytes                   shot
 *  "progress_percent" 0                                          status
 *  "gif_percent"      while a GIF job converts (kavrix_stop      status
 *                     waits): 0 to 100, the share of the
 *                     frames' work done; after "dropped_frames"
 *  "elapsed_s"        seconds since the recording started, two   status
 *                     decimals
 *  "size_mb"          the file's size in units of 1048576        status, stop
 *                     bytes, two decimals (a GIF job's status:
 *                     its intermediate file's)
 *  "duration_s"       the file's length in seconds, two          stop
 *                     decimals: its time line, empty slots
 *                     included
 *  "frames"           pictures taken (status: so far; its last   status, stop
 *                     key)
 *  "dropped_frames"   slots of the time line left empty after    status, stop
 *                     a stall
 *  "audio"            "captured" when sound came from the        stop (g)
 *                     sound server, "silent" when the track
 *                     stayed silent (no server answered, no
 *                     such source)
 *  "audio_error"      why sound is missing: "no sound server     stop (h)
 *                     answered: ...", "no sound server
 *                     answered within 2 s", "sound source
 *                     'NAME': No such entity", "the sound
 *                     server connection was lost: ..." (the
 *                     track goes on as silence from there)
 *  "source"           "x11" when the picture, or at least one    shot, stop
 *                     frame, was read from an X server;
 *                     "pattern" when all of it is the test
 *                     pattern (no server answered, or it
 *                     refused the rectangle)
 *  "x","y"            the origin of the rectangle taken: in      shot (b),
 *                     the screen, or in the window               stop (b)
 *  "monitor"          {"index":I,"name":"N"}, the monitor        shot (c),
 *                     taken                                      stop (c)
 *  "window"           the window id asked for (0 for a value     shot (d),
 *                     that is no X id)                           stop (d)
 *  "window_method"    how the window was read: "composite"       shot (d)
 *                     (its own pixmap: covered parts are
 *                     captured too), "screen" (its area of the
 *                     screen, covers included) or "missing"
 *                     (no such window: the test pattern)
 *  "pattern_frames"   how many frames of a recording read from   stop (f)
 *                     the X server are the test pattern instead
 *                     (the server went away, the window closed)
 *  "error"            the recording's own message, always the    status (e),
 *                     last key                                   stop (e)
 *
 *  (a) only when something was left out.
 *  (b) in the stop report, and for "x","y" in the shot report, only when
 *      the options name a monitor or a window.
 *  (c) only when the options name a monitor and no window.
 *  (d) only when the options name a window.
 *  (e) only when the recording failed; the status report shows it once the
 *      recording's thread has ended.
 *  (f) only with "source":"x11" and more than 0, just before any "error".
 *  (g) only when "audio" named sound to capture and the file has a sound
 *      track; after "marks", before "source".
 *  (h) only with "audio", when something failed; right after it.
 *  (i) only when true, as the last key.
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

/* The library's version text, MAJOR.MINOR.PATCH: the version it was built
 * as (e.g. "1.0.0"). Always the same pointer. */
KAVRIX_API const char* kavrix_version(void);

/* The message of the latest failure of a kavrix_ function; the empty text
 * before the first failure. Never null, always the same pointer. */
KAVRIX_API const char* kavrix_last_error(void);

/* Describes every screen of the X server (DISPLAY, else ":99", else ":0")
 * with its monitors, in a report of its own 4096-byte buffer:
 * {"displays":[{"index":0,"width":W,"height":H,"refresh_hz":60,"monitors":[
 *  {"name":"N","x":X,"y":Y,"width":W,"height":H,"primary":true,
 *   "refresh_hz":R},...]},...],"capture_method":"x11","can_audio":true}
 * and ,"truncated":true before the closing brace when something was left
 * out, then ,"xwayland":true when the server is XWayland. With no
 * server, the headless screen alone, without "monitors":
 * {"displays":[{"index":0,"width":1920,"height":1080,"refresh_hz":60}],
 *  "capture_method":"x11","can_audio":true}
 * When a sound server (PulseAudio, or PipeWire's) answers within a second,
 * the report ends with its sources (after "xwayland"), by the names the option "audio" takes:
 * ,"audio_sources":[{"name":"N","description":"D","monitor":B},...]
 * ("monitor": it plays what a sink plays); without one the key is absent.
 * Returns 0, or -1 when out_json is null. */
KAVRIX_API int32_t kavrix_probe(const char** out_json);

/* Writes one picture of a screen, a rectangle of it, a monitor or a window
 * to output_path: a JPEG file of "quality" when the name's last extension
 * is .jpg or .jpeg (any case), else a PNG file at "png_level". Reads the
 * options "display", "region", "monitor", "window", "cursor",
 * "test_pattern", "png_level" and "quality". Where no server gives the
 * pixels (none answers, it refuses the rectangle, the window does not
 * exist, or the value is no X id) the picture is the test pattern, never the
 * screen in a window's place. An existing file is replaced by a new one once
 * that is whole; a failed write leaves it as it was.
 * out_json (may be null) receives
 * {"ok":true,"output":"PATH","width":W,"height":H,"size_bytes":N,
 *  "source":"x11"}, with before the closing brace
 * ,"x":X,"y":Y,"monitor":{"index":I,"name":"N"} when the options name a
 * monitor, or ,"x":X,"y":Y,"window":ID,"window_method":"M" when they name a
 * window (which wins over a monitor).
 * Returns 0; -1 empty path, or a name whose extension promises another
 * format (".bmp", ".webp", ".mp4": nothing is written; a name with no
 * extension is PNG); -2 display index out of range ("display index D
 * out of range"), or no such monitor on the screen (the message lists those
 * there are: "no monitor \"NOPE\" on display 0: its monitors are 0 \"DP-1\",
 * 1 \"HDMI-1\"", or "no monitor 5 ...");
 * -3 out of memory; -4 the file could not be written: the message is
 * "failed to write PNG file 'PATH': rc C (REASON)" or "failed to write JPEG
 * file 'PATH': rc C (REASON)" by the file's format, C one of the codes of
 * write_png_rgba below (-2 cannot create, -3 not written completely, ...)
 * and REASON the system's ("No such file or directory", "No space left on
 * device"), left out where there is none. */
KAVRIX_API int32_t kavrix_screenshot(const char* output_path, const char* options_json,
                                     const char** out_json);

/* Starts recording into output_path in the background. Reads the options
 * "display", "region", "monitor", "window", "cursor", "test_pattern",
 * "fps", "bitrate_kbps", "crf", "preset", "gif", "frame_rate_mode" and "audio". The file's container is the one its
 * extension names (.mp4, .mkv, .mov, .webm, ...); the video is H.264
 * (libx264, else another H.264 encoder, else MPEG-4) with a silent 44.1 kHz
 * stereo AAC track. A container that takes neither H.264 nor MPEG-4 but VP9
 * or VP8 (.webm, .ivf) gets VP9 (else VP8), and one that takes no AAC but
 * Opus (.webm) a silent 48 kHz stereo Opus track; one that holds no audio
 * (.ivf) none. "audio":"none" leaves the track out; captured sound
 * ("system", "mic", "both", a source's name) is a 48 kHz stereo AAC (or
 * Opus) track, on the pictures' time line: the sound captured with a
 * picture plays with it, the clock of the sound card is followed without
 * dropping or repeating samples, a pause leaves no gap, and the track ends
 * with the last picture; where no sound came, it is silence. The start
 * never waits for the sound server. With "gif":true the job
 * records video alone into PATH.XXXXXXXXXXXX.tmp.mp4 (a fresh name, made
 * here) and, when it is stopped, runs the
 * ffmpeg program to make an animated GIF at PATH (50 fps at most), then
 * removes the intermediate file. A name that no file can be made of is not
 * refused here: the job fails, and its reports carry "error".
 * A file that a live job of this process writes already (its output, or for
 * a GIF job its intermediate file; compared by real path, and by device and
 * inode where the file exists, so "./x", "dir/../x", hard and symbolic links
 * all count) is refused: "output 'PATH' is already being recorded by job N".
 * A job whose recording has failed writes nothing more, and one that has been
 * stopped frees its files.
 * *job receives the handle, 1 to 8. Returns 0; -1 empty or too long path
 * (over 1023 bytes; for a GIF, with ".XXXXXXXXXXXX.tmp.mp4"), null job, a
 * file being recorded, or "crf" / "preset" refused ("crf 60 is out of range:
 * 0 to 51 for H.264", "unknown preset 'NAME': ultrafast, ...");
 * -2 display index out of range, no such monitor (messages as for
 * kavrix_screenshot), or, unless "test_pattern", no such window ("no window
 * 0x2000ff"; no server has none): nothing is started and no file made;
 * -3 eight jobs already running;
 * -4 the recording thread could not be created, or the recording module
 * (libkavrix-record, which the library loads from its own folder on the first
 * call) could not be loaded. */
KAVRIX_API int32_t kavrix_start(const char* output_path, const char* options_json,
                                int32_t* job);

/* Reports a job's progress:
 * {"progress_percent":0,"elapsed_s":E,"size_mb":S,"dropped_frames":D,"frames":N}
 * with N the pictures encoded so far, always the last key.
 * When the recording has failed (its file could not be written: a missing
 * folder, a directory, an extension with no container or one that cannot
 * hold the video, a .gif name without "gif":true), a key before "frames"
 * holds the recording's own message once its thread has ended:
 * ...,"dropped_frames":D,"error":"TEXT","frames":N}.
 * The status and stop reports also carry it when the file could not be
 * written to the end (a full disk or an I/O error, e.g.
 * "av_interleaved_write_frame failed: -28 (No space left on device)"; shown
 * from the failed write on, while the job runs; the file keeps what was
 * written) and the stop report when the GIF conversion failed ("gif
 * conversion failed: exit status 1").
 * A job belongs to the process that started it. In another process (a child
 * forked after the start) kavrix_status and kavrix_stop return -1 with
 * "job N belongs to another process (pid P)" and forget the job there, so the
 * handle names nothing in that process afterwards and its slot is free for a
 * job of its own; the job itself, its file and its X connection are left as
 * they are, and it goes on in the process that started it.
 * While kavrix_stop of a GIF job waits for the conversion, kavrix_status of
 * that job may be called from another thread (the one exception to one call
 * at a time): it shows ,"gif_percent":P after "dropped_frames".
 * Returns 0, or -1 when out_json is null, the handle names no live job, or
 * the job belongs to another process. */
KAVRIX_API int32_t kavrix_status(int32_t job, const char** out_json);

/* Stops a job, waits until its file is finished and frees the handle.
 * out_json (may be null) receives
 * {"output":"PATH","size_mb":S,"duration_s":T,"frames":N,"dropped_frames":D,
 *  "source":"x11"}; a job that captured sound has ,"audio":"captured" or
 * ,"audio":"silent" (then ,"audio_error":"TEXT" where something failed)
 * just before "source"; with before the closing brace
 * ,"x":X,"y":Y,"width":W,"height":H and ,"monitor":{"index":I,"name":"N"}
 * or ,"window":ID when the options named a monitor or a window (a window
 * wins), then ,"pattern_frames":N when N of the frames of a recording read
 * from the X server are the test pattern, and last ,"error":"TEXT" as in the
 * status report when the recording failed. The report stays readable until a
 * new job takes the
 * handle.
 * Returns 0 (also for a recording that failed), or -1 when the handle names
 * no live job or the job belongs to another process (see kavrix_status). */
KAVRIX_API int32_t kavrix_stop(int32_t job, const char** out_json);

/* Write 32-bit pixels as an uncompressed PNG file (8-bit RGBA; the alpha
 * bytes are kept as they are). stride is the distance in bytes between row
 * starts; 0 or less means width * 4. write_png_rgba reads the bytes of a
 * pixel as red, green, blue, alpha; write_png_bgra as blue, green, red,
 * alpha. Returns 0; -1 invalid argument; -2 the file cannot be created;
 * -3 the file could not be written completely (for both, errno then holds
 * the system's reason); -4 and -5 out of memory. They set no message. */
KAVRIX_API int32_t write_png_rgba(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride);
KAVRIX_API int32_t write_png_bgra(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride);

/*
 * GRABBERS
 *
 * A grabber reads one source of a screen into memory again and again: it
 * keeps one X connection and one MIT-SHM segment, sized for the source, for
 * as long as it is open (the core request where shared memory cannot
 * serve). A frame is lent with no copy, or copied into the caller's buffer.
 * The XDamage extension tells it what changed between grabs: a grab of a
 * source that has not changed reads nothing from the server and lends the
 * previous frame again.
 *
 * Grabbers are independent of each other and of the other functions: several
 * grabbers may be used on several threads at once. One grabber is used by
 * one thread at a time. A grabber belongs to the process that opened it: in
 * a child forked afterwards every call on it but kavrix_grabber_close
 * returns KAVRIX_E_OTHER_PROCESS, and the close there only forgets the
 * handle, leaving the parent's connection and segment alone.
 *
 * Options of kavrix_grabber_open, with the option rules of the other calls:
 * "display", "region", "monitor", "window", "cursor" and "test_pattern" as
 * for kavrix_screenshot (a region is clipped at the right and bottom edges
 * of its screen, monitor or window, as a screenshot's is), and
 *  "x_display"  the X display to open (":1", ":0.1", "host:2"), a text;
 *               default: DISPLAY, else ":99", else ":0". A screen number in
 *               it (".1") is the screen unless "display" is given.
 * Without "test_pattern":true a grabber never gives the test pattern: where
 * no server answers, opening fails, and where the server goes away, grabs
 * fail. With it, every frame is the moving pattern of the headless screen
 * (1920 x 1080) and no X connection is made.
 *
 * Geometry: a window that is resized, a monitor that moves or goes, a screen
 * resized through RandR: the next grab reads the source as it is now, at
 * its new size (frame.resized is 1), or fails with KAVRIX_E_TARGET when the
 * window or monitor is gone, the window is not shown (unmapped: it has no
 * picture), or the region now lies outside the screen. A frame is never a
 * mix of two geometries.
 *
 * Codes: every kavrix_grabber_ function and kavrix_windows returns 0 (or,
 * for kavrix_grabber_wait, 1) on success, else one of these, with a message
 * in kavrix_last_error().
 */
#define KAVRIX_OK 0
#define KAVRIX_E_ARGUMENT (-1)      /* a null pointer, an unknown pixel format or flag */
#define KAVRIX_E_TARGET (-2)        /* no such screen, monitor or window (also: gone) */
#define KAVRIX_E_MEMORY (-3)        /* out of memory */
#define KAVRIX_E_NO_SERVER (-5)     /* no X server answered */
#define KAVRIX_E_SERVER_LOST (-6)   /* the connection to the X server was lost */
#define KAVRIX_E_HANDLE (-7)        /* no grabber was ever opened with this handle */
#define KAVRIX_E_CLOSED (-8)        /* the grabber has been closed */
#define KAVRIX_E_BUFFER (-9)        /* the caller's buffer is too small */
#define KAVRIX_E_OTHER_PROCESS (-10) /* the grabber belongs to another process */
#define KAVRIX_E_NO_DAMAGE (-11)    /* changes are unknown: the server has no XDamage */

/* Pixel orders of a frame: the bytes of a pixel in memory. */
#define KAVRIX_BGRA 0 /* blue, green, red, fourth byte: the server's own order */
#define KAVRIX_RGBA 1 /* red, green, blue, alpha */
#define KAVRIX_RGB 2  /* red, green, blue: 3 bytes a pixel */
/* The fourth byte of a lent BGRA frame is the server's: a depth-32 window's
 * alpha, else padding (often 0). Every frame the grabber makes itself (RGBA,
 * and every copied frame) has alpha 255 where the picture has none. */

/* Flags of a grab. */
#define KAVRIX_GRAB_ALWAYS 1 /* read the source even when nothing changed */

typedef struct kavrix_frame {
  /* The first pixel of the top row. Lent (kavrix_grabber_grab): the
   * grabber's memory, valid until the next grab or close of that grabber;
   * never write to it. Copied (kavrix_grabber_grab_into): the caller's
   * buffer. */
  const uint8_t* pixels;
  int32_t width, height;
  int32_t stride;       /* bytes between row starts */
  int32_t pixel_format; /* KAVRIX_BGRA, KAVRIX_RGBA or KAVRIX_RGB */
  /* 1: the source changed since the previous grab (always for the first
   * grab, after a resize and for the test pattern); 0: nothing changed, so
   * nothing was read and the pixels are the previous frame's; -1: unknown
   * (no XDamage on the server): it was read. */
  int32_t changed;
  int32_t change_count; /* rectangles that kavrix_grabber_changes gives */
  int32_t resized;      /* 1: the size differs from the previous grab's */
  int32_t x, y;         /* the source's origin: in the screen, or in the window */
  int32_t from_screen;  /* 1: read from the X server; 0: the test pattern */
  int64_t sequence;     /* the grab's number: 1 for the first */
} kavrix_frame;

typedef struct kavrix_rect {
  int32_t x, y, width, height;
} kavrix_rect;

/* Opens a grabber on the source that options_json names (see above) and
 * puts its handle (1 and up, never reused in the process) in *grabber.
 * Returns 0; KAVRIX_E_ARGUMENT null grabber; KAVRIX_E_TARGET no such screen,
 * monitor or window (messages as for kavrix_screenshot); KAVRIX_E_NO_SERVER
 * "no X server answered (tried ...)"; KAVRIX_E_MEMORY. */
KAVRIX_API int32_t kavrix_grabber_open(const char* options_json, int32_t* grabber);

/* Grabs the source and lends the frame in *frame, in pixel_format (BGRA is
 * the server's own order and costs no conversion; RGBA and RGB are
 * converted into the grabber's memory). flags: 0 or KAVRIX_GRAB_ALWAYS.
 * Returns 0; KAVRIX_E_ARGUMENT (null frame, unknown format or flag),
 * KAVRIX_E_HANDLE, KAVRIX_E_CLOSED, KAVRIX_E_OTHER_PROCESS,
 * KAVRIX_E_TARGET (the window or monitor is gone), KAVRIX_E_SERVER_LOST
 * (also for a server that did not answer within a few seconds),
 * KAVRIX_E_MEMORY. */
KAVRIX_API int32_t kavrix_grabber_grab(int32_t grabber, int32_t pixel_format, int32_t flags,
                                       kavrix_frame* frame);

/* The same, copied into buffer: rows `stride` bytes apart (0: packed,
 * width x bytes per pixel), buffer_size bytes in all. A buffer too small for
 * the source's current size gives KAVRIX_E_BUFFER before anything is read,
 * with the size it needs in the message; kavrix_grabber_info gives the
 * size. frame->pixels is then buffer. */
KAVRIX_API int32_t kavrix_grabber_grab_into(int32_t grabber, int32_t pixel_format,
                                            int32_t flags, uint8_t* buffer,
                                            int64_t buffer_size, int32_t stride,
                                            kavrix_frame* frame);

/* The rectangles that changed between the latest grab and the one before
 * it, in the frame's pixels: up to `capacity` of them into rects (which may
 * be null when capacity is 0), and their number into *count. After the
 * first grab, or a resize, the whole frame. */
KAVRIX_API int32_t kavrix_grabber_changes(int32_t grabber, kavrix_rect* rects,
                                          int32_t capacity, int32_t* count);

/* Waits until the source changes (since the latest grab), or timeout_ms
 * passes (0: only looks; negative: no limit). Returns 1 when it changed (its
 * pixels or its geometry; for the test pattern always), 0 at the time-out,
 * KAVRIX_E_NO_DAMAGE where changes are unknown, and the codes of
 * kavrix_grabber_grab. Reads no pixels. The pointer's moves do not end a
 * wait; with "cursor":true each grab asks where the pointer is (one round
 * trip), and a grab after a move reads the source. */
KAVRIX_API int32_t kavrix_grabber_wait(int32_t grabber, int32_t timeout_ms);

/* Describes the grabber, in a report of the grabber's own (valid until its
 * next call of kavrix_grabber_info or its close):
 * {"width":W,"height":H,"x":X,"y":Y,"method":"shm","damage":true,
 *  "grabs":N,"reads":R}
 * "method": "shm" (shared memory), "core" (the core request) or "pattern";
 * "damage": whether changes are known; "reads": grabs that read the
 * server. */
KAVRIX_API int32_t kavrix_grabber_info(int32_t grabber, const char** out_json);

/* Closes the grabber: its segment, its damage object and its connection.
 * Returns 0, KAVRIX_E_HANDLE or KAVRIX_E_CLOSED. */
KAVRIX_API int32_t kavrix_grabber_close(int32_t grabber);

/* The top-level windows of a screen, in stacking order from the bottom (the
 * window manager's client list where there is one, else the root window's
 * children), in a report of its own buffer, valid until the next call:
 * {"windows":[{"id":ID,"title":"T","class":"C","instance":"I","pid":P,
 *   "x":X,"y":Y,"width":W,"height":H,"mapped":true,"stacking":S},...]}
 * "title" from _NET_WM_NAME, else WM_NAME, as UTF-8; "pid" from _NET_WM_PID,
 * 0 when unknown; x, y in the screen. options_json reads "display" and
 * "x_display". Returns 0; KAVRIX_E_ARGUMENT null out_json;
 * KAVRIX_E_NO_SERVER; KAVRIX_E_TARGET no such screen; KAVRIX_E_MEMORY. */
KAVRIX_API int32_t kavrix_windows(const char* options_json, const char** out_json);

/*
 * RECORDING CONTROLS
 *
 * Pause and resume, chapter marks and the replay buffer of a running job
 * (kavrix_start). They return 0, else one of the codes above or below, with
 * a message in kavrix_last_error():
 *   KAVRIX_E_ARGUMENT      a null pointer, an empty path or title, or no
 *                          live job with this handle ("invalid job handle N")
 *   KAVRIX_E_OTHER_PROCESS the job belongs to another process (see
 *                          kavrix_status; it is forgotten here)
 *   KAVRIX_E_NOT_RUNNING   the job's recording has ended (it failed, or it
 *                          could not be set up): "job N is not recording"
 *   KAVRIX_E_STATE         a pause of a paused job ("job N is already
 *                          paused"), a resume of one that is not ("job N is
 *                          not paused")
 *   KAVRIX_E_NO_REPLAY     a save of a job started without "replay_s"
 *   KAVRIX_E_WRITE         the replay file could not be written (the
 *                          message says why; nothing is left at its path)
 *   KAVRIX_E_MEMORY        out of memory
 *
 * Options of kavrix_start that these read:
 *  "replay_s"     1 to 600: the job keeps its encoded pictures (and its
 *                 sound) of the last N seconds in memory, cut at key
 *                 pictures, for kavrix_save_replay. With an empty output
 *                 path the job records into memory alone and writes no file
 *                 (its stop report's "output" is "", "size_mb" 0); with a
 *                 path it records both, and its stop finishes that file as
 *                 any other. Not for "gif":true (ignored there).
 *  "frame_times"  true: the job writes one JSON line per encoded picture
 *                 into OUTPUT.frames.jsonl beside its file (none for an
 *                 empty output path):
 *                 {"frame":N,"slot":S,"pts_s":T,"monotonic_ns":M,
 *                  "realtime_ns":R,"repeat":false,"dropped_before":D}
 *                 "slot" is the picture's place on the time line (its pts
 *                 in 1/fps), "pts_s" the same in seconds, M and R the
 *                 CLOCK_MONOTONIC and CLOCK_REALTIME times of its capture,
 *                 "repeat" true for a slot where nothing changed (the
 *                 picture before sent again), D the slots left empty just
 *                 before it. Each line is written as its picture is, so the
 *                 file holds every picture that a crash left in the video.
 *
 * Report keys: the status report gains "paused":true while the job is paused
 * and "replay_mb":M (the memory its replay buffer holds, two decimals) for a
 * replay job, before "dropped_frames"; the stop report gains "marks":N after
 * "dropped_frames" when marks were set. "elapsed_s" and "duration_s" count
 * recorded time only: a pause leaves no gap in the file, whose time line goes
 * on from the picture before the pause.
 */
#define KAVRIX_E_NOT_RUNNING (-12) /* the job's recording has ended */
#define KAVRIX_E_STATE (-13)       /* paused already, or not paused */
#define KAVRIX_E_NO_REPLAY (-14)   /* the job keeps no replay buffer */
#define KAVRIX_E_WRITE (-15)       /* a file could not be written */

/* Pauses a job: it captures and encodes nothing, and costs no CPU, until it
 * is resumed; its file stays open. A paused job that is stopped finishes its
 * file as usual. */
KAVRIX_API int32_t kavrix_pause(int32_t job);

/* Resumes a paused job: its next picture follows the one before the pause
 * on the file's time line, with no gap; the sound track follows too. */
KAVRIX_API int32_t kavrix_resume(int32_t job);

/* Sets a chapter mark titled `title` (UTF-8, up to 255 bytes, cut at a
 * character) at the job's current recorded time; on a paused job, at the
 * resume point. MP4, MOV, Matroska and WebM files carry the marks as
 * chapters (a chapter runs to the next mark, the last to the end); a GIF
 * carries none, but counts them. At most 1000 marks a job. */
KAVRIX_API int32_t kavrix_mark(int32_t job, const char* title);

/* Writes the replay buffer of a job started with "replay_s" into `path`,
 * while the job goes on recording: its last N seconds, from the key picture
 * at or before that point (so give or take one key interval, at most 2 s),
 * in the container of the path's extension (.mp4 and .mov as regular files,
 * .mkv, .webm where the job's codecs fit it). out_json (may be null)
 * receives {"output":"PATH","size_mb":S,"duration_s":T,"frames":N}, valid
 * until the job's next save. An existing file at `path` is replaced only by
 * a whole one. Saves may follow each other, and the seconds they hold may
 * overlap; the job drops no slot for a save, which reads the buffer on the
 * caller's thread. With captured sound (an "audio" other than "silent" and
 * "none"), which is encoded a quarter of a second after its pictures, the
 * save waits up to 0.75 s for the sound of its last pictures, and the two
 * end together. A save before the first picture is KAVRIX_E_WRITE ("no
 * picture recorded yet"); a path with another extension KAVRIX_E_ARGUMENT. */
KAVRIX_API int32_t kavrix_save_replay(int32_t job, const char* path, const char** out_json);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIX_H */
