// --focused: the window that has the input focus, as a window manager
// announces it (_NET_ACTIVE_WINDOW on the root window), else as the server
// knows the focus (XGetInputFocus), walked up to its client window.
#pragma once

#include <cstdint>
#include <string>

namespace kavrix_cli {

class XClient;

struct FocusedWindow {
  uint32_t window = 0;  // 0: none, `error` says why
  std::string error;
};

// The focused window of `screen`: _NET_ACTIVE_WINDOW of its root window
// when it names a window (the client window, as `kavrix windows` lists it),
// else the focus window or its nearest ancestor with WM_STATE (the client
// window in a window manager's frame), else its ancestor that is a child of
// the root. No window
// (None, PointerRoot, the root itself, a window of another screen, one that
// is gone) is an error.
FocusedWindow focused_window(XClient& client, int screen);

}  // namespace kavrix_cli
