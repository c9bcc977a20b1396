// The options text of a screenshot or a recording, read into a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

// "audio": what the sound track of a recording holds. AUDIO_SILENT (the
// default) is the silent track; AUDIO_NONE leaves the track out; the others
// capture from the sound server: the default sink's monitor, the default
// source, both mixed, or the source named in audio_source.
enum AudioMode : int32_t {
  AUDIO_SILENT = 0,
  AUDIO_MIC = 1,
  AUDIO_SYSTEM = 2,
  AUDIO_BOTH = 3,
  AUDIO_NONE = 4,
  AUDIO_NAMED = 5,
};
constexpr std::size_t kAudioSourceSize = 256;

constexpr std::size_t kCodecSize = 16;
constexpr std::size_t kPresetSize = 32;
constexpr std::size_t kMonitorNameSize = 64;
// X resource ids have 29 bits: a window id is 1 to this.
constexpr uint32_t kMaxWindowId = 0x1FFFFFFFu;
// An X display name ("host:2.1"); longer ones name no display.
constexpr std::size_t kXDisplayNameSize = 256;

struct CaptureOptions {
  int32_t display_index;
  int32_t has_region;
  int32_t region_x;
  int32_t region_y;
  int32_t region_w;
  int32_t region_h;
  int32_t fps;
  int32_t bitrate_kbps;
  int32_t gif;
  int32_t audio_mode;
  // The sound server's source name for AUDIO_NAMED, else "".
  char audio_source[kAudioSourceSize];
  char codec[kCodecSize];
  // Screenshots: "png_level" 0 (stored blocks) to 9, and "quality" 1 to 100
  // of a JPEG file (a name ending in .jpg or .jpeg).
  int32_t png_level;
  int32_t quality;
  // What to capture, when not a rectangle of the whole screen.
  // "monitor": an index into the screen's monitor list (0 and up) or a name.
  int32_t has_monitor;       // 1 when the text named a monitor
  int32_t monitor_index;     // >= 0: by index; -1: by name (or an unusable index)
  char monitor_name[kMonitorNameSize];  // the name, when by name; "" otherwise
  // "cursor": true draws the pointer into every picture.
  int32_t cursor;
  // "window": the X id of the one window to capture, 0 for none or for a
  // value that is no X id (0, negative, past 29 bits, not an integer).
  uint32_t window;
  // 1 when the text named a window (any value but null), usable or not: a
  // window that was asked for is never replaced by the screen.
  int32_t window_asked;
  // 1: every picture is the test pattern and no X connection is made.
  int32_t test_pattern;
  // 1 when the text gave "display" as an integer.
  int32_t display_asked;
  // "x_display": the X display to open, for the callers that take one
  // (grabbers, the window list); "" for the usual chain of names. A name
  // too long, empty or holding a zero byte is "" with x_display_bad 1.
  char x_display[kXDisplayNameSize];
  int32_t x_display_bad;
  // "frame_rate_mode": 1 for "variable" (a recording encodes only the
  // slots whose picture changed), 0 for "constant" and anything else.
  int32_t variable_frame_rate;
  // "replay_s": 1 to 600, the seconds a recording keeps in memory for a
  // replay save; 0: none.
  int32_t replay_s;
  // "frame_times": 1 writes a line per encoded picture beside the file.
  int32_t frame_times;
  // "crf": constant quality instead of the bit rate. has_crf 0 when not
  // given (or null), 1 for an integer (crf holds it, clamped to 32 bits), 2
  // for a value that is no integer. Its range depends on the file's video
  // codec, so kavrix_start checks it (quality_options_error).
  int32_t has_crf;
  int32_t crf;
  // "preset": the encoder's speed step as given (cut to kPresetSize - 1
  // bytes), "" when not given; preset_not_text 1 for a value that is no
  // string.
  char preset[kPresetSize];
  int32_t preset_not_text;
  // 1 when "bitrate_kbps" gave a usable rate.
  int32_t bitrate_asked;
};


// Fills `out` from `options_json` (may be null). Never fails: a missing or
// unusable key keeps its default, and a text that is not standard JSON, or
// whose top level is not an object, gives the defaults for everything.
void parse_options(const char* options_json, CaptureOptions* out);

// The speed steps of "preset", fastest first: libx264's names, which VP9
// maps onto its deadline and cpu-used (see encoders.cpp).
constexpr const char* kPresetNames[] = {"ultrafast", "superfast", "veryfast", "faster",
                                        "fast",      "medium",    "slow",     "slower",
                                        "veryslow",  "placebo"};
// The index of `name` in kPresetNames, or -1.
int preset_index(const char* name);

// Whether a recording into `output_path` encodes VP9 rather than H.264: a
// .webm or .ivf name (any case), whose containers take neither H.264 nor
// MPEG-4. A GIF job's intermediate file is MP4, so H.264.
bool records_vp9(const char* output_path, bool gif);

// The highest "crf" of the codec: 63 for VP9, 51 for H.264.
int32_t max_crf(bool vp9);

// Why kavrix_start refuses the quality options of a recording into
// `output_path`, written into `message`: a "crf" that is no integer or out
// of its codec's range, a "crf" with "bitrate_kbps", a "preset" that is no
// string or names no step. False (and `message` untouched) when they are
// usable or absent.
bool quality_options_error(const CaptureOptions& options, const char* output_path, char* message,
                           std::size_t size);

// As parse_options, for a text of `length` bytes that need not be
// zero-terminated (the text ends at its first zero byte all the same).
void parse_options_n(const char* options_json, std::size_t length, CaptureOptions* out);

}  // namespace kavrix
