// The monitors of one X screen: RandR 1.5's list where the server has it,
// else the screen as one monitor.
#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>

#include "common/capture_options.h"

namespace kavrix {

struct MonitorInfo {
  char name[kMonitorNameSize];  // zero-terminated; cut when longer
  int32_t x, y, width, height;  // in pixels of the screen's root window
  bool primary;
  int32_t refresh_hz;  // the rate of the mode shown on it, rounded; 60 when unknown
};

// The name given to the one monitor of a screen without RandR 1.5.
constexpr char kWholeScreenMonitor[] = "screen";

// The monitors of `screen`, in the server's order (which puts the primary
// first). Never empty: without RandR 1.5, or when the server lists none, the
// screen itself, primary, at 60 Hz.
std::vector<MonitorInfo> list_monitors(Display* display, int screen);

// The monitor that the options name (by index or by name), or null.
const MonitorInfo* find_monitor(const std::vector<MonitorInfo>& monitors,
                                const CaptureOptions& options);

// The rate of a mode: dot clock / (htotal x vtotal), vtotal doubled for a
// double-scan mode and halved for an interlaced one, rounded; 0 when the
// mode has no timing (a virtual server's).
int32_t mode_refresh_hz(uint32_t dot_clock, uint32_t htotal, uint32_t vtotal, uint32_t flags);

}  // namespace kavrix
