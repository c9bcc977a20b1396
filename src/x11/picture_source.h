// What one screenshot or one recording reads, picture after picture: a
// rectangle of a screen or of one window, with the pointer drawn in when
// asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <X11/Xlib.h>

#include "x11/cursor_overlay.h"
#include "x11/frame_grab.h"
#include "x11/window_capture.h"

namespace kavrix {

class XConnection;

struct SourceSetup {
  Window root = 0;      // the screen's root window; 0: no server
  Window window = 0;    // the one window to read; 0: the screen
  GrabRect rect{0, 0, 0, 0};  // in pixels of the root window, or of the window's inside
  bool cursor = false;
};

class PictureSource {
 public:
  // `conn` may be null (no server): every picture is the test pattern.
  // `frame_buffer` as for FrameGrabber.
  PictureSource(XConnection* conn, const SourceSetup& setup, uint8_t* frame_buffer = nullptr);
  ~PictureSource();
  PictureSource(const PictureSource&) = delete;
  PictureSource& operator=(const PictureSource&) = delete;

  GrabView grab(int64_t frame);

  // A screen picture without the pointer can be read in bands (see
  // FrameGrabber::grab_in_bands); a false grab_in_bands leaves grab() to
  // read it as ever.
  bool grabs_in_bands() const { return screen_ && !cursor_ && screen_->grabs_in_bands(); }
  GrabView banded_view() const { return grabs_in_bands() ? screen_->banded_view() : GrabView{}; }
  bool grab_in_bands(int bands, const std::function<void(int rows)>& on_rows) {
    return grabs_in_bands() && screen_->grab_in_bands(bands, on_rows);
  }

  // Reads only `bands` of rows into banded_view() (FrameGrabber::grab_rows),
  // for a screen picture without the pointer.
  bool grab_rows(const std::vector<RowBand>& bands) {
    return grabs_in_bands() && screen_->grab_rows(bands);
  }

  // How the next picture is read (for a window, the last one: its reader is
  // made for each shape it takes).
  GrabPath path() const;

  // For a window: how it is read.
  WindowMethod window_method() const;
  bool cursor_available() const { return cursor_ && cursor_->available(); }
  const CursorOverlay* cursor() const { return cursor_.get(); }
  // Whether the drawn pointer would differ from the last picture's (see
  // CursorOverlay::changed_since_draw); false without a pointer.
  bool cursor_changed() { return cursor_available() && cursor_->changed_since_draw(); }
  // The window's reader, for a window; null for a screen.
  const WindowCapture* window() const { return window_.get(); }

  void release_connection();
  // The same, for a source whose last picture is no longer needed (see
  // FrameGrabber::release_connection_and_picture).
  void release_connection_and_picture();

 private:
  SourceSetup setup_;
  std::unique_ptr<FrameGrabber> screen_;
  std::unique_ptr<WindowCapture> window_;
  std::unique_ptr<CursorOverlay> cursor_;
};

}  // namespace kavrix
