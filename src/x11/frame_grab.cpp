/*
 * Turns one rectangle of a drawable into BGRA pictures. The constructors lead to init, which
 * settles the visible part, the pixel format and, if it can, a shared-memory segment; path() then
 * derives the way to read from that state at each grab. grab tries the segment, then XGetImage,
 * then the pattern, and picture either hands out the pixels where they lie or composes them in a
 * frame buffer. The band methods write straight into the segment; grab_rows also relies on
 * whole_read_, which a successful segment grab sets.
 */
#include "x11/frame_grab.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "x11/changed_rows.h"
#include "x11/x_connection.h"

namespace kavrix {

// The casts keep the low 8 bits of each sum. Frame 100 gives red 700 mod 256 = 188, blue 500 mod
// 256 = 244 at x = 0 and green 300 mod 256 = 44 at y = 0.
void generate_pattern_frame(uint8_t* buffer, int32_t width, int32_t height, int64_t frame) {
  if (width <= 0 || height <= 0) return;
  const uint8_t red = static_cast<uint8_t>(7 * frame);
  const uint8_t blue0 = static_cast<uint8_t>(5 * frame);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = buffer + static_cast<int64_t>(y) * width * 4;
    const uint8_t green = static_cast<uint8_t>(3 * frame + y);
    if constexpr (std::endian::native == std::endian::little) {
      // A row repeats every 256 pixels: build that period as 32-bit words,
      // then copy it along the row.
      const uint32_t fixed = 0xFF000000u | static_cast<uint32_t>(red) << 16 |
                             static_cast<uint32_t>(green) << 8;
      // On a little-endian host the word 0xFFrrggbb lies in memory as blue, green, red, 255. Only
      // the first n words are filled, and no run below is longer than n: a width of 600 copies
      // 256, 256 and 88 pixels.
      uint32_t period[256];
      const int32_t n = width < 256 ? width : 256;
      // The sum is cut to 8 bits before the OR, or it would spill into green: blue0 = 250 at x =
      // 10 gives 4, not 260.
      for (int32_t x = 0; x < n; ++x) period[x] = fixed | static_cast<uint8_t>(blue0 + x);
      for (int32_t x = 0; x < width; x += 256) {
        const int32_t run = width - x < 256 ? width - x : 256;
        std::memcpy(row + static_cast<int64_t>(x) * 4, period, static_cast<std::size_t>(run) * 4);
      }
    } else {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* px = row + static_cast<int64_t>(x) * 4;
        px[0] = static_cast<uint8_t>(blue0 + x);
        px[1] = green;
        px[2] = red;
        px[3] = 255;
      }
    }
  }
}

namespace {

// How the server lays out ZPixmap images of `depth`; bits 0 when it has none.
struct ImageLayout {
  int bits_per_pixel = 0;
  int scanline_pad = 0;
};

// Looks the depth up in the server's list, since bits per pixel can exceed it (depth 24 is often
// stored in 32 bits). With no match both fields stay 0, which init tests before it divides by the
// pad.
ImageLayout layout_of(Display* display, int depth) {
  ImageLayout layout;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  if (!formats) return layout;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) {
      layout.bits_per_pixel = formats[i].bits_per_pixel;
      layout.scanline_pad = formats[i].scanline_pad;
    }
  }
  XFree(formats);
  return layout;
}

// The part of `r` within `bounds`; width 0 when none. The sums are formed in
// 64 bits, so no rectangle wraps onto the window.
GrabRect visible_part(const GrabRect& r, const GrabRect& bounds) {
  // For r = {-10, 20, 100, 50} in bounds {0, 0, 1920, 1080} the edges are x 0 to 90 and y 20 to
  // 70, giving {0, 20, 90, 50}. Rectangles that merely touch have x1 == x0 and count as no
  // overlap.
  const int64_t x0 = std::max<int64_t>(r.x, bounds.x), y0 = std::max<int64_t>(r.y, bounds.y);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(r.x) + r.width,
                                       static_cast<int64_t>(bounds.x) + bounds.width);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(r.y) + r.height,
                                       static_cast<int64_t>(bounds.y) + bounds.height);
  if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
          static_cast<int32_t>(y1 - y0)};
}

}  // namespace

FrameGrabber::FrameGrabber(XConnection* conn, Window window, const GrabRect& rect,
                           uint8_t* frame_buffer)
    : conn_(conn), window_(window), rect_(rect), frame_(frame_buffer) {
  // An early return here or below leaves readable_ false, so path() answers pattern and grab still
  // delivers pictures.
  if (!conn_ || conn_->dead() || window_ == 0) return;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(conn_->display(), window_, &attrs) || !attrs.visual) return;
  init({attrs.width, attrs.height, attrs.depth, attrs.visual, {0, 0, attrs.width, attrs.height}});
}

FrameGrabber::FrameGrabber(XConnection* conn, Drawable drawable, const DrawableShape& shape,
                           const GrabRect& rect, uint8_t* frame_buffer)
    : conn_(conn), window_(drawable), rect_(rect), frame_(frame_buffer) {
  if (!conn_ || conn_->dead() || window_ == 0 || !shape.visual) return;
  init(shape);
}

void FrameGrabber::init(const DrawableShape& shape) {
  Display* display = conn_->display();
  // The bounds are clipped to the drawable first, then the rectangle to the result: a server
  // refuses a GetImage that reaches outside a pixmap.
  visible_ = visible_part(rect_, visible_part(shape.bounds, {0, 0, shape.width, shape.height}));
  if (visible_.width == 0) return;
  depth_ = shape.depth;
  const Visual* visual = shape.visual;
  const ImageLayout layout = layout_of(display, depth_);
  // Only TrueColor pixels hold their colours directly in the mask bits; other classes go through a
  // colormap. The pad test also keeps the rounding below from dividing by zero.
  if (visual->c_class == TrueColor && layout.scanline_pad > 0) {
    format_ = PixelFormat(layout.bits_per_pixel, ImageByteOrder(display), visual->red_mask,
                          visual->green_mask, visual->blue_mask);
  }
  if (format_.kind() == PixelFormat::Kind::unknown) return;
  // Set before the segment is tried, because the core request needs none: if attach gives null,
  // path() answers core.
  readable_ = true;
  // Rows padded as the server pads them, as the core request's image.
  const int64_t row_bits = static_cast<int64_t>(visible_.width) * layout.bits_per_pixel;
  const int64_t pad = layout.scanline_pad;
  // Rounds the row up to a whole number of pads, then to bytes: 101 pixels of 16 bits are 1616
  // bits, which a pad of 32 makes 1632, so 204 bytes.
  const int bytes_per_line = static_cast<int>((row_bits + pad - 1) / pad * pad / 8);
  shm_ = ShmSegment::attach(conn_, bytes_per_line, visible_.height, &shm_status_);
}

FrameGrabber::~FrameGrabber() = default;

GrabPath FrameGrabber::path() const {
  if (!readable_ || !conn_ || conn_->dead()) return GrabPath::pattern;
  return shm_ ? GrabPath::shm : GrabPath::core;
}

// The segment object is kept, as the last view may point into it. The null conn_ is what turns
// path() to pattern from here on.
void FrameGrabber::release_connection() {
  if (shm_) shm_->detach();
  conn_ = nullptr;
}

// The segment is handed to the server before release_connection detaches it. Views of the last
// picture must not be used after this, as the core image is freed too.
void FrameGrabber::release_connection_and_picture() {
  if (shm_) shm_->leave_to_server();
  release_connection();
  core_image_.reset();
}

GrabView FrameGrabber::grab(int64_t frame) {
  if (path() == GrabPath::pattern) return pattern(frame);
  // Cleared before the read and set only once the segment holds a full picture, so a refused or
  // partial read never serves as the base for grab_rows.
  whole_read_ = false;
  if (shm_) {
    if (shm_->get(window_, visible_.x, visible_.y, visible_.width, visible_.height)) {
      whole_read_ = true;
      return picture(shm_->data(), shm_->bytes_per_line(), frame);
    }
    // A lost connection also makes get fail; the core request must not be sent on it then.
    if (conn_->dead()) return pattern(frame);
    // Refused. The core request tells who is at fault: if it serves the same
    // rectangle, shared memory is, and is given up; if it is refused too,
    // the rectangle is (the window went or shrank), and shared memory stays.
    if (!read_core()) return pattern(frame);
    shm_.reset();
    shm_status_ = ShmStatus::dropped;
    return core_picture(frame);
  }
  if (!read_core()) return pattern(frame);
  return core_picture(frame);
}

// Together these conditions mean that the segment's bytes are the finished picture: nothing to
// convert and no pattern to fill in around it.
bool FrameGrabber::grabs_in_bands() const {
  return path() == GrabPath::shm && format_.kind() == PixelFormat::Kind::bgra32 &&
         visible_ == rect_;
}

GrabView FrameGrabber::banded_view() const {
  if (!grabs_in_bands()) return {};
  return {const_cast<uint8_t*>(shm_->data()), shm_->bytes_per_line(), true, depth_ >= 32, true};
}

bool FrameGrabber::grab_in_bands(int bands, const std::function<void(int rows)>& on_rows) {
  if (!grabs_in_bands()) return false;
  return shm_->get_in_bands(window_, visible_.x, visible_.y, visible_.width, visible_.height,
                            bands, on_rows);
}

// A band runs from first up to but not including end: {10, 14} reads the 4 rows 10 to 13. If one
// read fails, earlier bands may already be overwritten, so whole_read_ is cleared and further
// calls fail until grab() has read the whole picture through the segment.
bool FrameGrabber::grab_rows(const std::vector<RowBand>& bands) {
  if (!grabs_in_bands() || !whole_read_) return false;
  for (const RowBand& b : bands) {
    if (!shm_->get_rows(window_, visible_.x, visible_.y, visible_.width, visible_.height, b.first,
                        b.end - b.first)) {
      whole_read_ = false;
      return false;
    }
  }
  return true;
}

// Frees the previous image first, which ends views into it. The new one is accepted only if its
// layout matches the format chosen in init, since the conversion would otherwise misread its
// pixels.
bool FrameGrabber::read_core() {
  core_image_.reset();
  core_image_.reset(XGetImage(conn_->display(), window_, visible_.x, visible_.y,
                              static_cast<unsigned>(visible_.width),
                              static_cast<unsigned>(visible_.height), AllPlanes, ZPixmap));
  if (core_image_ && core_image_->data &&
      format_.same_layout(core_image_->bits_per_pixel, core_image_->byte_order)) {
    return true;
  }
  core_image_.reset();
  return false;
}

GrabView FrameGrabber::core_picture(int64_t frame) {
  return picture(reinterpret_cast<const uint8_t*>(core_image_->data),
                 core_image_->bytes_per_line, frame);
}

// Pixels that need no conversion and fill the rectangle are returned without a copy, with the
// source's own stride. Otherwise the picture is composed in packed rows; `frame` matters only for
// the pattern around a partly visible rectangle.
GrabView FrameGrabber::picture(const uint8_t* data, int bytes_per_line, int64_t frame) {
  const bool whole = visible_.x == rect_.x && visible_.y == rect_.y &&
                     visible_.width == rect_.width && visible_.height == rect_.height;
  const bool as_is = format_.kind() == PixelFormat::Kind::bgra32;
  const bool alpha = as_is && depth_ >= 32;
  // The segment and the core image are this grabber's own memory.
  if (as_is && whole) return {const_cast<uint8_t*>(data), bytes_per_line, true, alpha, true};

  uint8_t* out = frame_buffer();
  if (!out) return {};
  const int64_t row_bytes = static_cast<int64_t>(rect_.width) * 4;
  // The pattern goes in first and the visible rows are then written over it. A whole picture
  // overwrites every pixel, so it can skip this.
  if (!whole) generate_pattern_frame(out, rect_.width, rect_.height, frame);
  // Where the visible part starts in the picture: for rect {-10, 20, 100, 50} and visible {0, 20,
  // 90, 50} that is 0 rows and 10 pixels, so 40 bytes in.
  uint8_t* first = out + (static_cast<int64_t>(visible_.y) - rect_.y) * row_bytes +
                   (static_cast<int64_t>(visible_.x) - rect_.x) * 4;
  for (int32_t r = 0; r < visible_.height; ++r) {
    const uint8_t* src = data + static_cast<int64_t>(r) * bytes_per_line;
    uint8_t* dst = first + r * row_bytes;
    if (as_is) {
      std::memcpy(dst, src, static_cast<std::size_t>(visible_.width) * 4);
    } else {
      format_.row_to_bgra(src, dst, visible_.width);
    }
  }
  return {out, static_cast<int32_t>(row_bytes), true, alpha, whole};
}

GrabView FrameGrabber::pattern(int64_t frame) {
  uint8_t* out = frame_buffer();
  if (!out) return {};
  generate_pattern_frame(out, rect_.width, rect_.height, frame);
  return {out, static_cast<int32_t>(static_cast<int64_t>(rect_.width) * 4), false, false};
}

// Uses the caller's buffer if there is one, else allocates once and keeps it. The row limit exists
// because GrabView's stride is 32 bits: a width of 536870911 still fits, one more does not. After
// a failed allocation frame_ stays null, so the next call tries again.
uint8_t* FrameGrabber::frame_buffer() {
  if (frame_) return frame_;
  const int64_t row_bytes = static_cast<int64_t>(rect_.width) * 4;
  if (rect_.width <= 0 || rect_.height <= 0 || row_bytes > INT32_MAX) return nullptr;
  own_frame_.reset(new (std::nothrow)
                       uint8_t[static_cast<std::size_t>(row_bytes) *
                               static_cast<std::size_t>(rect_.height)]);
  frame_ = own_frame_.get();
  return frame_;
}
}  // namespace kavrix
