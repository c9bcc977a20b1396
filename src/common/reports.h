// The one-line JSON reports that the library lends to the host. Numbers are
// written without the locale (the host's LC_NUMERIC may use a decimal comma):
// integers as "%d"/"%lld" would in the C locale, reals as "%.2f" would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

constexpr std::size_t kProbeReportSize = 4096;
constexpr std::size_t kReportSize = 1024;

extern char g_probe_json[kProbeReportSize];

// Where the pixels of a screenshot or a recording came from: "x11" when any
// picture was read from an X server, "pattern" when all were the test pattern.
inline const char* pixel_source(bool from_screen) { return from_screen ? "x11" : "pattern"; }

void format_probe_report(char* out, std::size_t size, int32_t width, int32_t height,
                         int32_t refresh_hz);

struct ProbeMonitor {
  const char* name;
  int32_t x, y, width, height;
  bool primary;
  int32_t refresh_hz;
};

struct ProbeDisplay {
  int32_t index, width, height, refresh_hz;
  const ProbeMonitor* monitors;
  std::size_t monitor_count;
};

// {"displays":[{"index":I,"width":W,"height":H,"refresh_hz":R,"monitors":[
// {"name":"N","x":X,"y":Y,"width":W,"height":H,"primary":B,"refresh_hz":R},
// ...]},...],"capture_method":"x11","can_audio":true}. What does not fit the
// buffer is left out whole, monitors first and then displays, and the report
// then ends with ,"truncated":true before its closing brace: the text is
// always complete JSON (for any size of 128 bytes or more). With `xwayland`,
// ,"xwayland":true comes last.
void format_probe_report(char* out, std::size_t size, const ProbeDisplay* displays,
                         std::size_t count, bool xwayland = false);

struct ProbeSoundSource {
  const char* name;
  const char* description;
  bool monitor;
};

// Adds ,"audio_sources":[{"name":"N","description":"D","monitor":B},...] at
// the end of a probe report that `out` holds. Sources that do not fit are left
// out whole, and the report then ends with ,"truncated":true (once). A text
// that is not a whole probe report is left as it is.
void append_probe_sound_sources(char* out, std::size_t size, const ProbeSoundSource* sources,
                                std::size_t count);

// {"ok":true,"output":"PATH","width":W,"height":H,"size_bytes":B,"source":"SRC"};
// `path` is escaped here.
void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes, bool from_screen);

// What a screenshot took, when the options asked for a monitor or a window.
struct ShotTarget {
  bool monitor_asked;
  const char* monitor;  // the monitor's name; null: none matched, the whole screen
  int32_t monitor_index;
  bool window_asked;
  uint32_t window;
  const char* window_method;  // "composite", "screen" or "missing"
  int32_t x, y;  // the rectangle's origin: in the screen, or in the window
};

// As above, with before the closing brace ,"x":X,"y":Y, then for a monitor
// ,"monitor":{"index":I,"name":"N"} or ,"monitor":null, and for a window
// ,"window":ID,"window_method":"M".
void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes, bool from_screen,
                              const ShotTarget& target);

// {"progress_percent":0,"elapsed_s":E,"size_mb":S,"dropped_frames":D}, and
// before the closing brace ,"error":"TEXT" when `error` is neither null nor
// empty; `error` is escaped here. Before "dropped_frames": ,"paused":true
// when `paused`, and ,"replay_mb":M when `replay_bytes` is 0 or more.
// After "dropped_frames": ,"gif_percent":P when `gif_percent` is 0 or more
// (a GIF job that converts). Last of all, after the error too, ,"frames":N
// when `frames` is 0 or more.
void format_status_report(char* out, std::size_t size, double elapsed_s, int64_t size_bytes,
                          int64_t dropped_frames, const char* error, bool paused = false,
                          int64_t replay_bytes = -1, int64_t frames = -1,
                          int32_t gif_percent = -1);

// {"output":"PATH","size_mb":S,"duration_s":T,"frames":N,"dropped_frames":D,
// "source":"SRC"}, and last ,"error":"TEXT" as in the status report; `path`
// and `error` are escaped here.
// With a `target` (a recording of a monitor or a window), before the error:
// ,"x":X,"y":Y,"width":W,"height":H and the monitor or window members of the
// screenshot report (window_method left out: the worker may read either way).
// A recording read from the X server that holds test-pattern pictures too
// (the server went away, the window closed) says how many, last before the
// error: ,"pattern_frames":N. Marks, when there are any, come after
// "dropped_frames": ,"marks":N. A recording that captured sound says how
// it went just before "source": ,"audio":"captured" (sound came) or
// ,"audio":"silent" (the track stayed silent), then ,"audio_error":"TEXT"
// when something failed (`audio` is "captured", "silent" or null for
// neither key).
struct SoundOutcome {
  const char* audio = nullptr;
  const char* error = nullptr;
};
void format_stop_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                        double duration_s, int64_t frames, int64_t dropped_frames,
                        bool from_screen, const char* error, const ShotTarget* target = nullptr,
                        int32_t width = 0, int32_t height = 0, int64_t pattern_frames = 0,
                        int64_t marks = 0, SoundOutcome sound = {});

// {"output":"PATH","size_mb":S,"duration_s":T,"frames":N}, the report of a
// replay save; `path` is escaped here.
void format_replay_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                          double duration_s, int64_t frames);

// Bytes in units of 1048576.
inline double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// `value` as "%.2f" writes it in the C locale, into `out` (at least
// kFixed2Size bytes), zero-terminated; gives the length.
constexpr std::size_t kFixed2Size = 320;
std::size_t format_fixed2(double value, char* out);

}  // namespace kavrix
