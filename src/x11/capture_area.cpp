#include "x11/capture_area.h"

#include <cstring>
#include <vector>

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
  if (options.window != 0) {
    area.window = options.window;
    int32_t w = 0, h = 0;
    Window root = 0;
    if (window_geometry(conn, options.window, &w, &h, &root) && w > 0 && h > 0) {
      area.window_found = true;
      area.width = w;
      area.height = h;
    }
    return area;
  }
  if (!options.has_monitor) return area;
  area.monitor_asked = true;
  if (!conn || conn->dead()) return area;
  Display* display = conn->display();
  const std::vector<MonitorInfo> monitors =
      list_monitors(display, select_screen(display, options.display_index));
  const MonitorInfo* m = find_monitor(monitors, options);
  if (!m || m->width <= 0 || m->height <= 0) return area;
  area.monitor_found = true;
  area.monitor_index = static_cast<int32_t>(m - monitors.data());
  std::memcpy(area.monitor_name, m->name, sizeof area.monitor_name);
  area.x = m->x;
  area.y = m->y;
  area.width = m->width;
  area.height = m->height;
  return area;
}

}  // namespace kavrix
