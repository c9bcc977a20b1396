// Which part of a screen a screenshot or a recording starts from: the whole
// screen, one of its monitors, or one window.
#pragma once

#include <cstdint>

#include <X11/Xlib.h>

#include "common/capture_options.h"

namespace kavrix {

class XConnection;

struct CaptureArea {
  // The rectangle that a "region" is relative to and that stands for the
  // whole when there is none: the screen's or the monitor's, in pixels of
  // the root window; for a window its inside, at 0, 0 of the window.
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool monitor_asked = false;
  bool monitor_found = false;  // false when asked: none matched, refused
  int32_t monitor_index = -1;
  char monitor_name[kMonitorNameSize] = {};
  Window window = 0;          // the window asked for, 0: none or no X id
  bool window_asked = false;  // the options named a window, usable or not
  bool window_found = false;  // false when asked: the test pattern
  // When a monitor was asked for and none matched: the screen's monitors,
  // as `0 "DP-1", 1 "HDMI-1"`, for the message that refuses it.
  char monitor_choices[512] = {};
};

// Looks the options' monitor or window up on `conn` (null: no server) for
// the screen `options.display_index`, of screen_width x screen_height. A
// window wins over a monitor. An unknown monitor is not found (monitor_found
// false, monitor_choices filled), which the callers refuse; with no server
// the screen's one monitor is "screen", index 0. A window that does not
// exist, or an id that is none, gives an area of the screen's size, which is
// grabbed as the test pattern.
CaptureArea choose_capture_area(XConnection* conn, const CaptureOptions& options,
                                int32_t screen_width, int32_t screen_height);

// The last-error texts of a refused target: `no monitor 5 on display 0: its
// monitors are 0 "DP-1", 1 "HDMI-1"` (or `no monitor "NOPE" ...`), and
// `no window 0x2000ff` (or, for a value that is no X id, the range of ids).
void set_no_monitor_error(const CaptureOptions& options, const CaptureArea& area);
void set_no_window_error(const CaptureArea& area);

}  // namespace kavrix
