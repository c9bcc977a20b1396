// The top-level windows of one screen, as a window list shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace kavrix {

class XConnection;

struct WindowEntry {
  Window id = 0;
  std::string title;     // _NET_WM_NAME, else WM_NAME; its bytes as they are
  std::string instance;  // WM_CLASS's two parts
  std::string wm_class;
  int64_t pid = 0;       // _NET_WM_PID; 0 when unknown
  int32_t x = 0, y = 0;  // the inside's top left, in the screen
  int32_t width = 0, height = 0;
  bool mapped = false;
};

// The screen's top-level windows from the bottom of the stack up: the window
// manager's client list (_NET_CLIENT_LIST_STACKING) where there is one, else
// the root window's children. A window that goes while it is read is left
// out. False when the connection is lost.
bool list_windows(XConnection* conn, int screen, std::vector<WindowEntry>* out);

// {"windows":[{"id":ID,"title":"T","class":"C","instance":"I","pid":P,"x":X,
// "y":Y,"width":W,"height":H,"mapped":true,"stacking":S},...]}; text that is
// no UTF-8 becomes U+FFFD.
std::string windows_report(const std::vector<WindowEntry>& windows);

}  // namespace kavrix
