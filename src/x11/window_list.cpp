/*
 * Reads the state of a screen's windows with a series of blocking Xlib requests, then formats the
 * collected entries as JSON in a separate step that needs no connection. Property reads go through
 * one helper that owns the memory Xlib returns, and the title, class and pid code test format and
 * item count before touching the data. A failed request can mean that one window has vanished or
 * that the whole connection is lost, so the listing checks the connection's dead flag to tell a
 * skipped window from a failed call.
 */
#include "x11/window_list.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <X11/Xatom.h>

#include "common/json_escape.h"
#include "x11/x_connection.h"

namespace kavrix {

namespace {

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// A property's items: 8-, 16- or 32-bit, the last as longs, as Xlib gives
// them. Empty when the window has none of `type` (AnyPropertyType: any).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// When the property exists with another type, Xlib reports success with the real type and format
// but zero items, so callers must test items as well as format. The length limit counts 32-bit
// units: 65536 of them, or 262144 bytes, and anything beyond that is not fetched.
Property get_property(Display* display, Window window, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &p.type, &p.format,
                         &p.items, &after, &data) != Success) {
    return Property{};
  }
  // Ownership is taken before the checks below, so the early return frees the buffer too.
  p.data.reset(data);
  if (!data || p.type == None) return Property{};
  return p;
}

// Latin-1 bytes equal the first 256 code points, so two UTF-8 bytes always suffice: 0xE9 becomes
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(const unsigned char* s, unsigned long n) {
  std::string out;
  for (unsigned long i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

struct Atoms {
  Atom net_wm_name, utf8_string, net_wm_pid, client_list_stacking;
};

std::string title_of(Display* display, Window w, const Atoms& atoms) {
  Property p = get_property(display, w, atoms.net_wm_name, atoms.utf8_string);
  if (p.format == 8 && p.items > 0) {
    return std::string(reinterpret_cast<const char*>(p.data.get()), p.items);
  }
  p = get_property(display, w, XA_WM_NAME, AnyPropertyType);
  if (p.format != 8 || p.items == 0) return {};
  if (p.type == XA_STRING) return latin1_to_utf8(p.data.get(), p.items);
  // UTF8_STRING, or COMPOUND_TEXT, whose ASCII reads as it is and whose
  // other bytes the report shows as U+FFFD unless they are UTF-8.
  return std::string(reinterpret_cast<const char*>(p.data.get()), p.items);
}

}  // namespace

// On false, `out` may already hold the windows read before the connection was lost.
bool list_windows(XConnection* conn, int screen, std::vector<WindowEntry>* out) {
  out->clear();
  if (!conn || conn->dead()) return false;
  Display* display = conn->display();
  const Window root = RootWindow(display, screen);
  Atoms atoms{};
  atoms.net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  atoms.utf8_string = XInternAtom(display, "UTF8_STRING", False);
  atoms.net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  atoms.client_list_stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);

  std::vector<Window> windows;
  Property stacking = get_property(display, root, atoms.client_list_stacking, XA_WINDOW);
  if (stacking.format == 32 && stacking.items > 0) {
    // Xlib hands over format 32 items as longs, even where a long has 64 bits, so stepping by
    // uint32_t would misread the list.
    const auto* ids = reinterpret_cast<const unsigned long*>(stacking.data.get());
    windows.assign(ids, ids + stacking.items);
  } else {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root_back, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
  }
  // A lost connection also makes both lookups above come back empty; without this check it would
  // pass for a screen with no windows.
  if (conn->dead()) return false;

  for (const Window w : windows) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, w, &attrs)) {
      if (conn->dead()) return false;
      continue;  // gone meanwhile
    }
    WindowEntry e;
    e.id = w;
    e.width = attrs.width;
    e.height = attrs.height;
    // A window that is mapped under an unmapped ancestor (IsUnviewable) counts as mapped.
    e.mapped = attrs.map_state != IsUnmapped;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame, hence the translation to root coordinates. If it fails, x and y stay 0.
    if (XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child)) {
      e.x = x;
      e.y = y;
    }
    e.title = title_of(display, w, atoms);
    Property cls = get_property(display, w, XA_WM_CLASS, XA_STRING);
    if (cls.format == 8 && cls.items > 0) {
      const char* s = reinterpret_cast<const char*>(cls.data.get());
      const std::size_t n = cls.items;
      // The property holds two NUL-terminated strings in a row. For "xterm\0XTerm\0", n is 12,
      // first is 5, and the class starts at offset 6. Bounded scans keep a missing terminator from
      // running past the data, and without a second string wm_class stays empty.
      const std::size_t first = strnlen(s, n);
      e.instance = latin1_to_utf8(reinterpret_cast<const unsigned char*>(s), first);
      if (first + 1 < n) {
        const std::size_t second = strnlen(s + first + 1, n - first - 1);
        e.wm_class =
            latin1_to_utf8(reinterpret_cast<const unsigned char*>(s + first + 1), second);
      }
    }
    Property pid = get_property(display, w, atoms.net_wm_pid, XA_CARDINAL);
    if (pid.format == 32 && pid.items > 0) {
      // The mask drops any sign extension into a 64-bit long: 0xFFFFFFFF gives 4294967295, not -1.
      e.pid = static_cast<int64_t>(*reinterpret_cast<const unsigned long*>(pid.data.get()) &
                                   0xFFFFFFFFul);
    }
    if (conn->dead()) return false;
    out->push_back(std::move(e));
  }
  return true;
}

// Text of unbounded length goes straight into the string through the escaper; the fixed buffer
// takes only literals and numbers. The stacking value is the entry's index, so it relies on the
// vector keeping its bottom-to-top order.
std::string windows_report(const std::vector<WindowEntry>& windows) {
  std::string out = "{\"windows\":[";
  char number[256];
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowEntry& e = windows[i];
    std::snprintf(number, sizeof number, "%s{\"id\":%lu,\"title\":\"", i ? "," : "",
                  static_cast<unsigned long>(e.id));
    out += number;
    json_escape_append(e.title.data(), e.title.size(), &out);
    out += "\",\"class\":\"";
    json_escape_append(e.wm_class.data(), e.wm_class.size(), &out);
    out += "\",\"instance\":\"";
    json_escape_append(e.instance.data(), e.instance.size(), &out);
    std::snprintf(number, sizeof number,
                  "\",\"pid\":%lld,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"mapped\":%s,"
                  "\"stacking\":%zu}",
                  static_cast<long long>(e.pid), e.x, e.y, e.width, e.height,
                  e.mapped ? "true" : "false", i);
    out += number;
  }
  out += "]}";
  return out;
}

}  // namespace kavrix
