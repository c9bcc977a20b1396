/*
 * Lets the user pick a capture target with the mouse and turns the events into a rectangle, a
 * window, the whole screen or a cancellation. select_on_screen checks the screen number, has a
 * SelectionSession take the pointer and keyboard, then loops over X events until a release or
 * Escape decides the result. The session owns the grabs, cursor, colour and outline windows, and
 * its destructor gives them back on each return path. The rectangle helpers are plain arithmetic
 * without X calls, while client_window asks the server which window a click means.
 */
#include "area_selection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "x_client.h"

namespace kavrix_cli {
namespace {

// Goes to outline_bars, so the outline reaches 2 pixels beyond the dragged rectangle on all four
// sides.
constexpr int kOutlineThickness = 2;

// A grab held by another client may be a hotkey daemon's that ends as its
// key comes up: the grab is tried again for this long before giving up.
constexpr std::chrono::milliseconds kGrabPatience{1000};
// With 20 ms between tries, a grab held elsewhere is asked for about 50 times within the second of
// patience.
constexpr std::chrono::milliseconds kGrabRetry{20};

// Puts a status of XGrabPointer or XGrabKeyboard into words; grab() calls it with the status of
// the grab it still lacks.
const char* grab_refusal(int status) {
  switch (status) {
    case AlreadyGrabbed: return "another program holds it";
    case GrabFrozen: return "another program has frozen it";
    case GrabNotViewable: return "the screen's root window is not viewable";
    case GrabInvalidTime: return "the server refused the time";
    default: return "the server refused";
  }
}

// The pointer and keyboard grabs and the outline's windows of one
// selection; all of them released, whichever way the selection ends.
class SelectionSession {
 public:
  // Prepares the cursor, the colour and four windows, but neither maps nor grabs anything: that is
  // left to show_outline() and grab().
  SelectionSession(Display* display, Window root, int screen)
      : display_(display), root_(root) {
    cursor_ = XCreateFontCursor(display_, XC_crosshair);
    XColor colour{};
    // XColor channels are 16 bits wide, so the 8-bit values 3c, 9c and ff are doubled to fill
    // them.
    colour.red = 0x3c3c;
    colour.green = 0x9c9c;
    colour.blue = 0xffff;
    // White stands in when the colormap has no room for the blue. The allocation flag then stays
    // false, because a pixel that was not allocated must not be freed.
    unsigned long pixel = WhitePixel(display_, screen);
    if (XAllocColor(display_, DefaultColormap(display_, screen), &colour)) {
      pixel = colour.pixel;
      colour_allocated_ = true;
      colour_pixel_ = pixel;
      colormap_ = DefaultColormap(display_, screen);
    }
    XSetWindowAttributes attributes{};
    // The window manager leaves override-redirect windows alone, so the bars get no frame and stay
    // where they are put.
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    // X refuses windows of zero width or height, hence 1x1 until show_outline() sets the real
    // geometry.
    for (Window& bar : bars_) {
      bar = XCreateWindow(display_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    }
  }

  // Each release has its own flag or handle, so a session that got the pointer but not the
  // keyboard gives back just what it took.
  ~SelectionSession() {
    if (keyboard_grabbed_) XUngrabKeyboard(display_, CurrentTime);
    if (pointer_grabbed_) XUngrabPointer(display_, CurrentTime);
    for (Window bar : bars_) {
      if (bar) XDestroyWindow(display_, bar);
    }
    if (colour_allocated_) XFreeColors(display_, colormap_, &colour_pixel_, 1, 0);
    if (cursor_) XFreeCursor(display_, cursor_);
    // The outline is off the screen before anything is captured.
    XSync(display_, False);
  }

  // A copy would release the same grabs, windows and colour a second time.
  SelectionSession(const SelectionSession&) = delete;
  SelectionSession& operator=(const SelectionSession&) = delete;

  // Empty when both grabs are held; else why not.
  std::string grab() {
    const auto deadline = std::chrono::steady_clock::now() + kGrabPatience;
    int pointer = GrabSuccess, keyboard = GrabSuccess;
    for (;;) {
      // A round asks only for what is still missing: once the pointer is held it stays held while
      // the keyboard is retried.
      if (!pointer_grabbed_) {
        // With owner_events False and the root as grab window, events are reported relative to the
        // root and their subwindow is the root's child under the pointer. The click handling in
        // select_on_screen depends on that.
        pointer = XGrabPointer(display_, root_, False,
                               ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                               GrabModeAsync, GrabModeAsync, root_, cursor_, CurrentTime);
        pointer_grabbed_ = pointer == GrabSuccess;
      }
      if (pointer_grabbed_ && !keyboard_grabbed_) {
        keyboard = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime);
        keyboard_grabbed_ = keyboard == GrabSuccess;
      }
      if (pointer_grabbed_ && keyboard_grabbed_) return {};
      // Tested after the attempts, so both waiting and giving up come after at least one try.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kGrabRetry);
    }
    // The keyboard is not tried before the pointer is held, so a missing pointer is the reason to
    // report first.
    if (!pointer_grabbed_) {
      return std::string("cannot grab the pointer to select: ") + grab_refusal(pointer);
    }
    return std::string("cannot grab the keyboard to select: ") + grab_refusal(keyboard);
  }

  // Places the bars around the area and maps them on the first call. Each is moved before it is
  // mapped, so it does not flash up as a 1x1 dot in the corner.
  void show_outline(const Region& area) {
    const std::array<Region, 4> bars = outline_bars(area, kOutlineThickness);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      XMoveResizeWindow(display_, bars_[i], bars[i].x, bars[i].y,
                        static_cast<unsigned>(bars[i].w), static_cast<unsigned>(bars[i].h));
      if (!shown_) XMapRaised(display_, bars_[i]);
    }
    shown_ = true;
    XFlush(display_);
  }

 private:
  Display* display_;
  Window root_;
  Cursor cursor_ = None;
  std::array<Window, 4> bars_{};
  // True only after a successful XAllocColor; colour_pixel_ and colormap_ have meaning only then.
  bool colour_allocated_ = false;
  unsigned long colour_pixel_ = 0;
  Colormap colormap_ = None;
  bool pointer_grabbed_ = false;
  bool keyboard_grabbed_ = false;
  bool shown_ = false;
};

// The client window in a child of the root: the child itself when it has
// WM_STATE, else the first window below it that has, breadth first (a
// reparenting window manager's frame holds it), else the child.
Window client_window(XClient& client, Window top) {
  // Children go to the back of the queue and windows come off its front, which makes the search
  // breadth first: a frame F with children A and B, and C below A, is visited as F, A, B, C.
  Display* display = client.display();
  std::deque<Window> queue{top};
  // A frame holds its client a level or two down; a bound keeps a deep tree
  // of a toolkit's own windows from costing long.
  for (int visited = 0; !queue.empty() && visited < 256; ++visited) {
    const Window window = queue.front();
    queue.pop_front();
    if (client.has_wm_state(window)) return window;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = XQueryTree(display, window, &root, &parent, &children, &count);
    // A window can vanish between two requests. A failed query adds no children and the search
    // goes on with the rest of the queue.
    if (ok && client.take_error() == 0 && children) {
      queue.insert(queue.end(), children, children + count);
    }
    // XQueryTree allocates the list, and the caller has to free it.
    if (children) XFree(children);
  }
  return top;
}

}  // namespace

// The limit itself still counts as a click and the axes are judged apart: with a slop of 3, a move
// of (3, 3) is a click and (4, 0) is a drag.
bool beyond_click(int x0, int y0, int x1, int y1) {
  return std::abs(x1 - x0) > kClickSlop || std::abs(y1 - y0) > kClickSlop;
}

// A press at (50, 80) and a release at (20, 100) give x 20, y 80, w 30, h 20. A level drag has a
// height of 0, which is raised to 1.
Region dragged_rectangle(int x0, int y0, int x1, int y1) {
  Region area;
  area.x = std::min(x0, x1);
  area.y = std::min(y0, y1);
  area.w = std::max(1, std::abs(x1 - x0));
  area.h = std::max(1, std::abs(y1 - y0));
  return area;
}

// Top and bottom bars include the corners and the side bars do not, so none overlap. For an area
// at 10,20 of 100x50 and a thickness of 2: top 8,18 104x2, bottom 8,70 104x2, left 8,20 2x50,
// right 110,20 2x50.
std::array<Region, 4> outline_bars(const Region& area, int thickness) {
  const int t = thickness;
  return {Region{area.x - t, area.y - t, area.w + 2 * t, t},
          Region{area.x - t, area.y + area.h, area.w + 2 * t, t},
          Region{area.x - t, area.y, t, area.h},
          Region{area.x + area.w, area.y, t, area.h}};
}

Selection select_on_screen(XClient& client, int screen) {
  Display* display = client.display();
  // Starts out as failed, so the early returns below need to fill in only the error text.
  Selection result;
  // RootWindow indexes the display's array of screens, so the number has to be in range first.
  if (screen < 0 || screen >= ScreenCount(display)) {
    result.error = "the X server has no screen " + std::to_string(screen);
    return result;
  }
  const Window root = RootWindow(display, screen);
  SelectionSession session(display, root, screen);
  if (std::string why = session.grab(); !why.empty()) {
    result.error = std::move(why);
    return result;
  }

  // The state of the gesture: left button down, movement past the click slop, right button down.
  // Once cancelling is set, left-button events and motion are ignored until the right button comes
  // up.
  bool pressed = false, dragging = false, cancelling = false;
  int x0 = 0, y0 = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case KeyPress:
        if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
          result.kind = Selection::Kind::cancelled;
          return result;
        }
        break;
      case ButtonPress:
        if (event.xbutton.button == Button3) {
          // Ended at the release, so that the window below gets no release
          // without its press.
          cancelling = true;
        } else if (event.xbutton.button == Button1 && !pressed && !cancelling) {
          pressed = true;
          // Root coordinates, as are those of the motions and the release, so the rectangle lies
          // in the root window.
          x0 = event.xbutton.x_root;
          y0 = event.xbutton.y_root;
        }
        break;
      case MotionNotify: {
        if (!pressed || cancelling) break;
        // Only the latest position counts.
        while (XCheckTypedEvent(display, MotionNotify, &event)) {
        }
        // Each motion drained above overwrote the event, so this is the newest position and the
        // outline does not lag behind a fast pointer.
        const int x = event.xmotion.x_root, y = event.xmotion.y_root;
        // Stays set once reached: going back close to the press still ends as a small rectangle,
        // not as a click.
        if (!dragging && beyond_click(x0, y0, x, y)) dragging = true;
        if (dragging) session.show_outline(dragged_rectangle(x0, y0, x, y));
        break;
      }
      case ButtonRelease:
        if (event.xbutton.button == Button3 && cancelling) {
          result.kind = Selection::Kind::cancelled;
          return result;
        }
        if (event.xbutton.button != Button1 || !pressed || cancelling) break;
        // The release is measured too, as it may be far from the press with no motion handled in
        // between.
        if (dragging || beyond_click(x0, y0, event.xbutton.x_root, event.xbutton.y_root)) {
          result.kind = Selection::Kind::area;
          result.area =
              dragged_rectangle(x0, y0, event.xbutton.x_root, event.xbutton.y_root);
        } else if (event.xbutton.subwindow == None) {
          result.kind = Selection::Kind::screen;
        } else {
          // The subwindow is a direct child of the root, often a window manager's frame, so the
          // client inside it is looked up while the grabs are still held.
          result.kind = Selection::Kind::window;
          result.window = static_cast<uint32_t>(client_window(client, event.xbutton.subwindow));
        }
        return result;
      default:
        break;
    }
  }
}

}  // namespace kavrix_cli
