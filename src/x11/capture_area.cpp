/*
 * Turns the capture options into the rectangle that a region is measured from, and words the
 * refusal when the target is absent. The area starts as the whole screen, and a window or monitor
 * overwrites it only once found, so a failed lookup leaves the screen's size in place. Callers
 * tell the cases apart by the asked and found flags. The error functions read the choices or
 * window id stored in the same area, so they need the one that the lookup filled.
 */
#include "x11/capture_area.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/last_error.h"
#include "x11/display_info.h"
#include "x11/monitors.h"
#include "x11/window_capture.h"
#include "x11/x_connection.h"

namespace kavrix {

CaptureArea choose_capture_area(XConnection* conn, const CaptureOptions& options,
                                int32_t screen_width, int32_t screen_height) {
  CaptureArea area;
  area.width = screen_width;
  area.height = screen_height;
  if (options.window_asked || options.window != 0) {
    area.window_asked = true;
    area.window = options.window;
    int32_t w = 0, h = 0;
    Window root = 0;
    // A window without a positive width and height counts as not found; when found, x and y stay 0
    // because its area is in its own pixels.
    if (window_geometry(conn, options.window, &w, &h, &root) && w > 0 && h > 0) {
      area.window_found = true;
      area.width = w;
      area.height = h;
    }
    return area;
  }
  if (!options.has_monitor) return area;
  area.monitor_asked = true;
  std::vector<MonitorInfo> monitors;
  if (conn && !conn->dead()) {
    Display* display = conn->display();
    monitors = list_monitors(display, select_screen(display, options.display_index));
  } else {
    // The headless screen is one monitor, named as a screen without RandR's.
    MonitorInfo whole{};
    std::memcpy(whole.name, kWholeScreenMonitor, sizeof kWholeScreenMonitor);
    whole.width = screen_width;
    whole.height = screen_height;
    whole.primary = true;
    whole.refresh_hz = 60;
    monitors.push_back(whole);
  }
  const MonitorInfo* m = find_monitor(monitors, options);
  // A matched monitor with an empty size is refused like an unknown one, so no empty area is
  // handed on.
  if (!m || m->width <= 0 || m->height <= 0) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const std::size_t left = sizeof area.monitor_choices - used;
      const int n = std::snprintf(area.monitor_choices + used, left, "%s%zu \"%s\"",
                                  i ? ", " : "", i, monitors[i].name);
      // snprintf returns the length it wanted, so n at or above left means this entry was cut.
      if (n < 0 || static_cast<std::size_t>(n) >= left) {
        // Cut between monitors rather than inside a name.
        area.monitor_choices[used] = '\0';
        // The marker needs five characters and a terminator: it fits while used is at most 506 of
        // the 512 bytes, otherwise the list ends after the last whole entry.
        if (used + 5 < sizeof area.monitor_choices) {
          std::memcpy(area.monitor_choices + used, ", ...", 6);
        }
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    return area;
  }
  area.monitor_found = true;
  // m points into the local vector, so its index and name are copied out before the vector goes.
  area.monitor_index = static_cast<int32_t>(m - monitors.data());
  std::memcpy(area.monitor_name, m->name, sizeof area.monitor_name);
  area.x = m->x;
  area.y = m->y;
  area.width = m->width;
  area.height = m->height;
  return area;
}

void set_no_monitor_error(const CaptureOptions& options, const CaptureArea& area) {
  if (options.monitor_index >= 0) {
    set_last_error("no monitor %d on display %d: its monitors are %s", options.monitor_index,
                   options.display_index, area.monitor_choices);
  } else if (options.monitor_name[0]) {
    set_last_error("no monitor \"%s\" on display %d: its monitors are %s", options.monitor_name,
                   options.display_index, area.monitor_choices);
  } else {
    set_last_error("no such monitor on display %d: its monitors are %s", options.display_index,
                   area.monitor_choices);
  }
}

void set_no_window_error(const CaptureArea& area) {
  if (area.window == 0) {
    set_last_error("no window: \"window\" is not an X window id (1 to 0x%x)", kMaxWindowId);
  } else {
    set_last_error("no window 0x%lx", static_cast<unsigned long>(area.window));
  }
}

}  // namespace kavrix
