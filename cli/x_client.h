// The program's own X connection, for what it asks the server itself rather
// than through the library: a rectangle drawn with the mouse, the focused
// window. And what the library's probe says of the server (XWayland).
#pragma once

#include <memory>
#include <string>

// Xlib's own name for a connection; its header stays out of this one, as its
// macros (Bool, Status) would clash with other headers.
typedef struct _XDisplay Display;

namespace kavrix_cli {

class XClient {
 public:
  // The display that DISPLAY names, else ":99", else ":0", as the library
  // looks for one; null, with the reason in `why`, when no server answers. While a connection is open, the requests the server
  // refuses on it (a window that went away meanwhile) are recorded for
  // take_error() instead of ending the program, as Xlib's own handler would.
  static std::unique_ptr<XClient> open(std::string* why);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }

  // Whether the window carries WM_STATE, as a window manager marks the
  // client windows it manages (inside its frames); false for a window that
  // is gone.
  bool has_wm_state(unsigned long window);

  // The error code of the latest request the server refused, after an XSync
  // so that every reply is in; 0 when none was. Reading it clears it.
  int take_error();

 private:
  explicit XClient(Display* display) : display_(display) {}
  Display* display_;
};

// Whether a probe report (kavrix_probe) says the server is XWayland.
bool probe_says_xwayland(const char* report);

// The warning for a capture on XWayland, without "kavrix: " and newline.
extern const char kXwaylandWarning[];

}  // namespace kavrix_cli
