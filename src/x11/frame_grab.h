// One screen rectangle into a BGRA frame buffer, or the moving test pattern
// wherever no pixels can be read.
#pragma once

#include <cstdint>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kavrix {

class XConnection;

struct GrabResult {
  bool from_screen;  // false: the buffer holds the test pattern
  int depth;         // depth of the server's image when from_screen
};

// True when the fourth byte of a grabbed pixel carries alpha; below depth 32
// it is padding and the picture is opaque.
inline bool grab_has_alpha(const GrabResult& r) { return r.from_screen && r.depth >= 32; }

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// The server's image of a screen rectangle, for callers that read the pixels
// where they lie (rows bytes_per_line apart, 32 bits per pixel, blue, green,
// red, fourth byte) instead of copying them. Null wherever grab_frame would
// draw the pattern: no connection or root window, a dead connection, a
// rectangle beyond the protocol's fields, a refused request, no image, or
// an image that is not 32 bits per pixel.
XImagePtr grab_image(XConnection* conn, Window root, int32_t x, int32_t y, int32_t width,
                     int32_t height);

// Fills all width x height pixels of `buffer` (packed rows of width * 4
// bytes, blue, green, red, alpha). `conn` may be null and `root` 0 for none.
// A refused request, a lost connection or an image that is not 32 bits per
// pixel gives the pattern of `frame`.
GrabResult grab_frame(XConnection* conn, Window root, int32_t x, int32_t y, int32_t width,
                      int32_t height, int64_t frame, uint8_t* buffer);

// The test pattern of frame number `frame`: blue = 5n + x, green = 3n + y,
// red = 7n (each mod 256), alpha 255. Writes nothing for a size of 0 or less.
void generate_pattern_frame(uint8_t* buffer, int32_t width, int32_t height, int64_t frame);

}  // namespace kavrix
