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
  bool monitor_found = false;  // false when asked: the whole screen
  int32_t monitor_index = -1;
  char monitor_name[kMonitorNameSize] = {};
  Window window = 0;          // the window asked for, 0: none
  bool window_found = false;  // false when asked: the test pattern
};

// Looks the options' monitor or window up on `conn` (null: no server) for
// the screen `options.display_index`, of screen_width x screen_height. A
// window wins over a monitor. An unknown monitor gives the whole screen; a
// window that does not exist gives an area of the screen's size, which is
// grabbed as the test pattern.
CaptureArea choose_capture_area(XConnection* conn, const CaptureOptions& options,
                                int32_t screen_width, int32_t screen_height);

}  // namespace kavrix
