// One window's pictures, grabbed again and again on one connection: from the
// window's own pixmap where the Composite extension exists (so a covered
// window is still seen), else from its area on the screen.
#pragma once

#include <cstdint>
#include <memory>

#include <X11/Xlib.h>

#include "x11/frame_grab.h"

namespace kavrix {

class XConnection;

enum class WindowMethod {
  composite,  // the window's pixmap
  screen,     // its area of the root window
  missing,    // no such window (or no server): the test pattern
};

const char* window_method_name(WindowMethod method);

// The size of the window's inside and the root window of its screen; false
// when there is no such window.
bool window_geometry(XConnection* conn, Window window, int32_t* width, int32_t* height,
                     Window* root);

// Grabs `rect`, in pixels of the window's inside (its origin at the top left
// inside the border), of one window. The rectangle's size stays; each grab
// follows the window where it is now and reads the part of the rectangle
// that the window covers now, the rest being the test pattern: a window that
// grows is cut, one that shrinks leaves pattern around it. An unmapped
// window gives the pattern until it is shown again; a window that has gone
// gives the pattern from then on (its id may come back as another window,
// which is never read). Refused requests reach the connection's own error
// hook only. Goes before its connection closes; one thread.
class WindowCapture {
 public:
  WindowCapture(XConnection* conn, Window window, const GrabRect& rect,
                uint8_t* frame_buffer = nullptr);
  ~WindowCapture();
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  GrabView grab(int64_t frame);

  WindowMethod method() const { return method_; }
  // How the latest picture was read; GrabPath::pattern before the first.
  GrabPath path() const { return grabber_ ? grabber_->path() : GrabPath::pattern; }
  bool gone() const { return gone_; }
  Window root() const { return root_; }

  void release_connection();

 private:
  GrabView grab_pixmap(int64_t frame);
  GrabView grab_screen_area(int64_t frame);
  GrabView pattern(int64_t frame);
  bool window_attributes(XWindowAttributes* attrs);
  // The grabber for `rect` of `drawable`, which has `shape`: the last one,
  // now reading `drawable`, while the shape and the rectangle's origin stay
  // (a window's new pixmap, say); else a new one.
  FrameGrabber* grabber_for(Drawable drawable, const DrawableShape& shape, const GrabRect& rect);

  XConnection* conn_;
  Window window_;
  GrabRect rect_;
  uint8_t* frame_;
  std::unique_ptr<uint8_t[]> own_frame_;
  WindowMethod method_ = WindowMethod::missing;
  bool gone_ = false;
  Window root_ = 0;
  int composite_opcode_ = 0;
  DrawableShape shape_{};       // of the drawable the grabber reads
  GrabRect grabbed_{0, 0, 0, 0};  // the grabber's rectangle in that drawable
  std::unique_ptr<FrameGrabber> grabber_;
  DrawableShape root_shape_{};
};

}  // namespace kavrix
