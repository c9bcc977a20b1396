/*
 * Reads picture after picture through one of two readers, chosen for good in the constructor by
 * whether a window is given, and lays the pointer over the result. Both readers take the same
 * connection, rectangle and frame buffer. The pointer overlay is optional, so its absence is a
 * normal state for the methods here.
 */
#include "x11/picture_source.h"

#include "x11/x_connection.h"

namespace kavrix {

PictureSource::PictureSource(XConnection* conn, const SourceSetup& setup, uint8_t* frame_buffer)
    : setup_(setup) {
  if (setup_.window != 0) {
    window_ = std::make_unique<WindowCapture>(conn, setup_.window, setup_.rect, frame_buffer);
    // The reader has to exist first, since its root() feeds the overlay; a root of 0 leaves the
    // source without a pointer.
    if (setup_.cursor && conn && window_->root() != 0) {
      cursor_ = std::make_unique<CursorOverlay>(conn, setup_.window, window_->root());
    }
  } else {
    screen_ = std::make_unique<FrameGrabber>(conn, setup_.root, setup_.rect, frame_buffer);
    if (setup_.cursor && conn && setup_.root != 0) {
      cursor_ = std::make_unique<CursorOverlay>(conn, setup_.root, setup_.root);
    }
  }
}

PictureSource::~PictureSource() = default;

WindowMethod PictureSource::window_method() const {
  return window_ ? window_->method() : WindowMethod::screen;
}

GrabPath PictureSource::path() const {
  if (screen_) return screen_->path();
  return window_ ? window_->path() : GrabPath::pattern;
}

GrabView PictureSource::grab(int64_t frame) {
  GrabView view = window_ ? window_->grab(frame) : screen_->grab(frame);
  // The pointer goes onto screen pictures only: the pattern stands for
  // pixels that could not be read.
  if (cursor_ && view.pixels && view.from_screen) {
    cursor_->draw(view.pixels, view.stride, setup_.rect.width, setup_.rect.height, setup_.rect.x,
                  setup_.rect.y, view.has_alpha);
  }
  return view;
}

void PictureSource::release_connection_and_picture() {
  // screen_ receives this call before the plain release that follows, which also covers the
  // pointer and the window.
  if (screen_) screen_->release_connection_and_picture();
  release_connection();
}

void PictureSource::release_connection() {
  if (cursor_) cursor_->release_connection();
  if (window_) window_->release_connection();
  if (screen_) screen_->release_connection();
}

}  // namespace kavrix
