#include "x11/picture_source.h"

#include "x11/x_connection.h"

namespace kavrix {

PictureSource::PictureSource(XConnection* conn, const SourceSpec& spec, uint8_t* frame_buffer)
    : spec_(spec) {
  if (spec_.window != 0) {
    window_ = std::make_unique<WindowCapture>(conn, spec_.window, spec_.rect, frame_buffer);
    if (spec_.cursor && conn && window_->root() != 0) {
      cursor_ = std::make_unique<CursorOverlay>(conn, spec_.window, window_->root());
    }
  } else {
    screen_ = std::make_unique<FrameGrabber>(conn, spec_.root, spec_.rect, frame_buffer);
    if (spec_.cursor && conn && spec_.root != 0) {
      cursor_ = std::make_unique<CursorOverlay>(conn, spec_.root, spec_.root);
    }
  }
}

PictureSource::~PictureSource() = default;

WindowMethod PictureSource::window_method() const {
  return window_ ? window_->method() : WindowMethod::screen;
}

GrabView PictureSource::grab(int64_t frame) {
  GrabView view = window_ ? window_->grab(frame) : screen_->grab(frame);
  // The pointer goes onto screen pictures only: the pattern stands for
  // pixels that could not be read.
  if (cursor_ && view.pixels && view.from_screen) {
    cursor_->draw(view.pixels, view.stride, spec_.rect.width, spec_.rect.height, spec_.rect.x,
                  spec_.rect.y, view.has_alpha);
  }
  return view;
}

void PictureSource::release_connection() {
  if (cursor_) cursor_->release_connection();
  if (window_) window_->release_connection();
  if (screen_) screen_->release_connection();
}

}  // namespace kavrix
