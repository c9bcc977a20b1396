#include "focused_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "window_list.h"
#include "x_client.h"

namespace kavrix_cli {
namespace {

// The window that _NET_ACTIVE_WINDOW names on `root`; 0 when it is missing,
// malformed or None (a window manager with nothing active).
Window active_window(Display* display, Window root) {
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window window = 0;
  if (XGetWindowProperty(display, root, property, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && count == 1) {
      window = reinterpret_cast<const unsigned long*>(data)[0];
    }
    XFree(data);
  }
  return window;
}

// Why `window` cannot be taken from the screen of `root`: it is gone, or on
// another screen; empty when it can.
std::string unusable(XClient& client, Window window, Window root, int screen) {
  XWindowAttributes attributes;
  const Status ok = XGetWindowAttributes(client.display(), window, &attributes);
  if (client.take_error() != 0 || ok == 0) return "is gone";
  if (attributes.root != root) return "is not on screen " + std::to_string(screen);
  return {};
}

}  // namespace

FocusedWindow focused_window(XClient& client, int screen) {
  Display* display = client.display();
  FocusedWindow found;
  if (screen < 0 || screen >= ScreenCount(display)) {
    found.error = "the X server has no screen " + std::to_string(screen);
    return found;
  }
  const Window root = RootWindow(display, screen);
  if (const Window active = active_window(display, root);
      active != 0 && client.take_error() == 0) {
    if (const std::string why = unusable(client, active, root, screen); !why.empty()) {
      found.error = "the active window " + window_id_text(static_cast<uint32_t>(active)) +
                    " (_NET_ACTIVE_WINDOW) " + why;
      return found;
    }
    found.window = static_cast<uint32_t>(active);
    return found;
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) {
    found.error = std::string("no window has the input focus (it is ") +
                  (focus == None ? "None" : "PointerRoot: it follows the pointer") +
                  ", and no window manager names an active window)";
    return found;
  }
  // Up from the focus (a toolkit may focus a window inside its own) to the
  // client window that holds it, as a window manager marks it, else to the
  // child of the root.
  Window window = focus;
  for (;;) {
    Window window_root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = XQueryTree(display, window, &window_root, &parent, &children, &count);
    if (children) XFree(children);
    if (client.take_error() != 0 || ok == 0) {
      found.error = "the focused window " + window_id_text(static_cast<uint32_t>(focus)) +
                    " went away";
      return found;
    }
    if (window == window_root) {
      found.error = "the input focus is on the root window, not on a window";
      return found;
    }
    if (window_root != root) {
      found.error = "the focused window " + window_id_text(static_cast<uint32_t>(focus)) +
                    " is not on screen " + std::to_string(screen);
      return found;
    }
    if (parent == root || client.has_wm_state(window)) break;
    window = parent;
  }
  found.window = static_cast<uint32_t>(window);
  return found;
}

}  // namespace kavrix_cli
