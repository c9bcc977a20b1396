// One rectangle of a window (a screen's root window) as BGRA pixels, grabbed
// again and again on one connection, with the moving test pattern wherever
// no pixels can be read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11/pixel_format.h"
#include "x11/shm_segment.h"

namespace kavrix {

class XConnection;

struct GrabRect {
  int32_t x, y, width, height;  // in pixels of the window; width, height >= 1
  bool operator==(const GrabRect&) const = default;
};

struct RowBand;

// The picture of one grab: width x height pixels of blue, green, red and a
// fourth byte, rows `stride` bytes apart. It stays valid until the next grab
// or the grabber's end.
struct GrabView {
  // Null only when memory for it ran out. The grabber's own memory: a
  // caller may draw on it (the pointer, say) until the next grab.
  uint8_t* pixels = nullptr;
  int32_t stride = 0;
  bool from_screen = false;  // false: all of it is the test pattern
  // The fourth byte carries alpha. That holds for windows of depth 32 read
  // as they lie; below that it is padding and the picture is opaque.
  bool has_alpha = false;
  // Every pixel was read from the screen (none is the pattern).
  bool whole = false;
};

enum class GrabPath {
  pattern,  // nothing can be read: every picture is the test pattern
  shm,      // through a shared-memory segment (XShmGetImage)
  core,     // through the core request (XGetImage)
};

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Grabs one rectangle of one window on one connection. It decides once, when
// it is made, how the pixels are read: through shared memory where the
// server can serve it, else through the core request; and how they are
// converted: 32-bit BGRA is read where it lies, other TrueColor layouts
// (5-6-5, 10-10-10, ...) are converted, any other leaves the test pattern.
//
// The part of the rectangle that lies on the window is read; the rest of the
// picture is the test pattern of the frame number. A refused request, a lost
// connection, no connection at all or a rectangle wholly off the window give
// the pattern; later grabs try again, except on a lost connection, on which
// nothing more is sent. A grab that shared memory refuses while the core
// request serves it moves the grabber to the core request for good.
//
// The grabber must go before its connection closes (or let go of it first
// with release_connection()). One thread uses it, the connection's.
// What a grab needs to know of a drawable that is no window (a window's
// pixmap): its size, depth and the visual of its pixels; and the part of it
// that may be read, the rest of a picture being the pattern.
struct DrawableShape {
  int32_t width = 0, height = 0;
  int depth = 0;
  Visual* visual = nullptr;
  GrabRect bounds{0, 0, 0, 0};  // within 0, 0, width, height
  bool operator==(const DrawableShape&) const = default;
};

class FrameGrabber {
 public:
  // `conn` may be null and `window` 0: no server. `frame_buffer`, when not
  // null, is rect.width x rect.height x 4 bytes that the grabber may compose
  // pictures in (packed rows); otherwise it allocates such a buffer when a
  // picture needs one.
  FrameGrabber(XConnection* conn, Window window, const GrabRect& rect,
               uint8_t* frame_buffer = nullptr);
  // The same for a drawable whose shape the caller knows: `rect` is in the
  // drawable's pixels, and only its part within shape.bounds is read.
  FrameGrabber(XConnection* conn, Drawable drawable, const DrawableShape& shape,
               const GrabRect& rect, uint8_t* frame_buffer = nullptr);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  // The picture of frame number `frame` (the pattern's frame number).
  GrabView grab(int64_t frame);

  // Whether grab_in_bands can serve: shared memory in use, pixels read as
  // they lie (32-bit BGRA), and the whole rectangle on the window.
  bool grabs_in_bands() const;
  // Where a grab in bands puts the picture, known before it is made.
  GrabView banded_view() const;
  // Reads the picture one band of rows after another (ShmSegment's
  // get_in_bands) into banded_view(), so that a consumer can start on the
  // first rows while the server writes the rest. False when it cannot serve
  // or fails: a grab() then reads the picture as ever, with its fallbacks.
  bool grab_in_bands(int bands, const std::function<void(int rows)>& on_rows);

  // Reads only `bands` of rows of the rectangle into banded_view(), the
  // other rows keeping the picture of an earlier grab: for a caller that
  // knows what changed. Needs grabs_in_bands() and a whole grab before;
  // false otherwise or when a read fails (then grab() reads the picture
  // whole, with its fallbacks).
  bool grab_rows(const std::vector<RowBand>& bands);

  // How the next grab reads.
  GrabPath path() const;
  ShmStatus shm_status() const { return shm_status_; }
  // The server's name of the segment in use, 0 when none.
  XID shm_xid() const { return shm_ ? shm_->xid() : 0; }

  // Reads from `drawable` from now on, which must have the same shape (the
  // next pixmap of a window that kept its size).
  void set_drawable(Drawable drawable) { window_ = drawable; }

  // Lets go of the connection, which may then close, while the last picture
  // stays readable; every later grab is the pattern.
  void release_connection();
  // The same, when the last picture is no longer needed: a segment is left
  // to the server (ShmSegment::leave_to_server), which frees its pages
  // (about 2 ms for a 1920x1080 picture) after the connection closes.
  void release_connection_and_picture();

 private:
  void init(const DrawableShape& shape);
  bool read_core();
  GrabView core_picture(int64_t frame);
  // The picture from the visible part's pixels at `data`, in format_.
  GrabView picture(const uint8_t* data, int bytes_per_line, int64_t frame);
  GrabView pattern(int64_t frame);
  uint8_t* frame_buffer();

  XConnection* conn_;
  Window window_;
  GrabRect rect_;
  GrabRect visible_{0, 0, 0, 0};  // the part on the window; width 0: none
  int depth_ = 0;
  PixelFormat format_;
  bool readable_ = false;  // a window, something on it, a known format
  bool whole_read_ = false;  // the segment holds the latest whole grab
  std::unique_ptr<ShmSegment> shm_;
  ShmStatus shm_status_ = ShmStatus::not_tried;
  XImagePtr core_image_;  // the latest core image, which a view may point into
  uint8_t* frame_;
  std::unique_ptr<uint8_t[]> own_frame_;
};

// The test pattern of frame number `frame`: blue = 5n + x, green = 3n + y,
// red = 7n (each mod 256), alpha 255. Writes nothing for a size of 0 or less.
void generate_pattern_frame(uint8_t* buffer, int32_t width, int32_t height, int64_t frame);

}  // namespace kavrix
