/*
 * Reports the size of an X display's screens, describes their monitors and judges whether the
 * server is Xwayland. Sizes come from what Xlib holds since the connection was set up, while
 * monitors and the extension test need the server, so those paths check for a lost connection.
 * describe_screens() supplies the list that server_is_xwayland() passes on to xwayland_signs().
 */
#include "x11/display_info.h"

#include <string_view>

#include "x11/x_connection.h"

namespace kavrix {

int linux_get_display_info(int32_t display_index, int32_t* width, int32_t* height,
                           int32_t* refresh_hz) {
  // A failed open gives null, which display_info_on() answers with the headless size. The
  // connection lives until this function returns.
  XConnectionPtr conn = open_time_limited_connection();
  return display_info_on(conn.get(), display_index, width, height, refresh_hz);
}

int display_info_on(XConnection* conn, int32_t display_index, int32_t* width, int32_t* height,
                    int32_t* refresh_hz) {
  if (!conn) {
    // Without a server there is one screen, index 0. On -1 the outputs stay untouched.
    if (display_index != 0) return -1;
    *width = kHeadlessWidth;
    *height = kHeadlessHeight;
    *refresh_hz = kRefreshHz;
    return 0;
  }
  Display* display = conn->display();
  if (display_index < 0 || display_index >= ScreenCount(display)) return -1;
  *width = DisplayWidth(display, display_index);
  *height = DisplayHeight(display, display_index);
  *refresh_hz = kRefreshHz;
  return 0;
}

std::vector<ScreenDescription> describe_screens(XConnection* conn) {
  std::vector<ScreenDescription> screens;
  if (!conn || conn->dead()) return screens;
  Display* display = conn->display();
  for (int i = 0; i < ScreenCount(display); ++i) {
    screens.push_back({i, DisplayWidth(display, i), DisplayHeight(display, i),
                       list_monitors(display, i)});
    // The connection may be lost while monitors are listed. The screen just read stays in the
    // list, later ones are left out.
    if (conn->dead()) break;
  }
  return screens;
}

// Without the extension, every monitor on all screens must be named XWAYLAND plus digits. One
// other name decides against it, and so does having no monitors.
bool xwayland_signs(bool has_extension, const std::vector<ScreenDescription>& screens) {
  if (has_extension) return true;
  bool any = false;
  for (const ScreenDescription& screen : screens) {
    for (const MonitorInfo& monitor : screen.monitors) {
      const std::string_view name = monitor.name;
      constexpr std::string_view kPrefix = "XWAYLAND";
      // At least one digit must follow: "XWAYLAND0" passes, plain "XWAYLAND" does not.
      if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
        return false;
      }
      for (const char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return false;
      }
      any = true;
    }
  }
  return any;
}

bool server_is_xwayland(XConnection* conn, const std::vector<ScreenDescription>& screens) {
  if (!conn || conn->dead()) return false;
  int opcode = 0, event = 0, error = 0;
  const bool has_extension =
      XQueryExtension(conn->display(), "XWAYLAND", &opcode, &event, &error) != 0;
  // Checked again because the query itself may lose the connection, and its answer then says
  // nothing.
  return !conn->dead() && xwayland_signs(has_extension, screens);
}

int select_screen(Display* display, int32_t display_index) {
  // An index out of range falls back to the default screen, where display_info_on() returns -1.
  if (display_index >= 0 && display_index < ScreenCount(display)) return display_index;
  return DefaultScreen(display);
}

}  // namespace kavrix
