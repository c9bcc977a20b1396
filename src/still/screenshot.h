// One picture of a screen or a rectangle of it, written as a PNG file, or
// as a JPEG file when the name says so.
#pragma once

#include <cstdint>
#include <string>

#include "common/capture_options.h"
#include "x11/capture_area.h"

namespace kavrix {

struct ScreenRect {
  int32_t x, y, width, height;
};

// The rectangle a screenshot takes: the region's origin (negative
// coordinates become 0), its size or the screen's, clipped at the right and
// bottom edges; a size of 0 or less becomes 100.
ScreenRect screenshot_rect(const CaptureOptions& options, int32_t screen_width,
                           int32_t screen_height);

// no_monitor: the options name a monitor that the screen does not have
// (area.monitor_choices lists those it has).
enum class ShotStatus { ok, screen_refused, no_monitor, no_memory, write_failed };

// The file a screenshot writes, by its name (names_jpeg).
enum class StillFormat { png, jpeg };

// "PNG" or "JPEG", as messages name the format.
const char* still_format_name(StillFormat format);

struct ShotOutcome {
  ShotStatus status;
  StillFormat format;  // set on every path
  int write_code;      // the writer's kStill code when status is write_failed
  ScreenRect rect;     // what was written, when ok
  int64_t size_bytes;
  bool from_screen;  // false: the file holds the test pattern
  // What the rectangle lies in (rect is in root pixels, or in the window's
  // inside for a window), and how a window was read.
  CaptureArea area;
  const char* window_method;
};

// Whether `path` names a JPEG file: its last extension is .jpg or .jpeg, in
// any case ("shot.JPG"); a dot in a folder name does not count.
bool names_jpeg(const char* path);

// The extension of the file name in `path` when it names a format that
// screenshots are not written in (".bmp", ".webp"): the name would promise
// what the bytes are not. "" for .png, .jpg and .jpeg in any case, and for
// names with no extension (a memory file's "/proc/self/fd/3").
std::string foreign_extension(const char* path);

// Grabs (or draws the test pattern) and writes the file at `path`: JPEG of
// options.quality where names_jpeg(), else PNG at options.png_level.
ShotOutcome take_screenshot(const char* path, const CaptureOptions& options);

}  // namespace kavrix
