// Which screens there are, and which one a grab reads.
#pragma once

#include <cstdint>

#include <vector>

#include <X11/Xlib.h>

#include "x11/monitors.h"

namespace kavrix {

constexpr int32_t kHeadlessWidth = 1920;
constexpr int32_t kHeadlessHeight = 1080;
constexpr int32_t kRefreshHz = 60;

// Gives 0 and the screen's size (refresh 60) when `display_index` names a
// screen of the server that open_time_limited_connection reaches, or is 0
// with no server (1920 x 1080 then). Gives -1 and writes nothing otherwise.
int linux_get_display_info(int32_t display_index, int32_t* width, int32_t* height,
                           int32_t* refresh_hz);

class XConnection;

// The same answer from a connection the caller holds (null: no server).
int display_info_on(XConnection* conn, int32_t display_index, int32_t* width, int32_t* height,
                    int32_t* refresh_hz);

struct ScreenDescription {
  int32_t index, width, height;
  std::vector<MonitorInfo> monitors;  // never empty
};

// Every screen of the connection's server, in order, with its monitors.
std::vector<ScreenDescription> describe_screens(XConnection* conn);

// Whether the server is XWayland, whose screen shows X11 windows only (the
// Wayland compositor's own windows are black in it): it has the XWAYLAND
// extension (XWayland 23.1 on), or, from older ones without it, every
// monitor of its screens is an output named XWAYLAND0, XWAYLAND1, ...
bool server_is_xwayland(XConnection* conn, const std::vector<ScreenDescription>& screens);

// The decision from what the server told: whether it has the extension, and
// its screens as describe_screens gives them.
bool xwayland_signs(bool has_extension, const std::vector<ScreenDescription>& screens);

// The screen to grab on `display`: the index itself when it names a screen,
// else the default screen.
int select_screen(Display* display, int32_t display_index);

}  // namespace kavrix
