/*
 * Paints computed pictures on X drawables and predicts what reading them back gives. paint_root
 * opens its own connection while paint_window borrows the caller's; both hand over to
 * paint_drawable, which asks the PixelFn for each position, packs the colour with pixel_value and
 * uploads a single image. known_pixel and stored_colour are plain arithmetic and need no display.
 */
#include "x_paint.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kavrix_test {

// For non-negative arguments the remainder plus 1 keeps red within 1..255, while green and blue
// wrap at 256. With x=2, y=1, seed=0 the result is (12, 65, 24).
Rgb known_pixel(int x, int y, int seed) {
  Rgb p;
  p.r = static_cast<uint8_t>(1 + (3 * x + 5 * y + 17 * seed) % 255);
  p.g = static_cast<uint8_t>(7 * x + 11 * y + 40 + 29 * seed);
  p.b = static_cast<uint8_t>((13 * x) ^ (2 * y + seed));
  return p;
}

namespace {

// An 8-bit channel value in a field of `mask`: wider fields repeat its bits
// (0xAB in 10 bits is 0x2AE), narrower ones keep its top bits.
unsigned long channel_value(uint8_t v, unsigned long mask) {
  // Without a set bit the search for the shift below would have nothing to stop at.
  if (mask == 0) return 0;
  // The mask is taken as one unbroken run of bits: 0xF800 gives shift 11 and bits 5.
  int shift = 0, bits = 0;
  while (!((mask >> shift) & 1)) ++shift;
  while ((mask >> (shift + bits)) & 1) ++bits;
  unsigned long value;
  if (bits >= 8) {
    value = 0;
    // For 0xAB in 10 bits, the first round gives 0x2AC and the second adds 0x2AC >> 8 = 2, making
    // 0x2AE.
    for (int filled = 0; filled < bits; filled += 8) {
      value |= (static_cast<unsigned long>(v) << (bits - 8)) >> filled;
    }
  } else {
    value = v >> (8 - bits);
  }
  return value << shift;
}

}  // namespace

unsigned long pixel_value(unsigned long red_mask, unsigned long green_mask,
                          unsigned long blue_mask, Rgb p) {
  return channel_value(p.r, red_mask) | channel_value(p.g, green_mask) |
         channel_value(p.b, blue_mask);
}

namespace {

std::string paint_drawable(Display* d, Drawable drawable, Visual* visual, int depth, int w, int h,
                           const PixelFn& pixel) {
  if (visual->c_class != TrueColor) return "visual is not TrueColor";
  XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!image) return "XCreateImage failed";
  // Xlib worked out bytes_per_line from the width and the 32-bit padding. The buffer must come
  // from malloc, because XDestroyImage frees it.
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * h));
  if (!image->data) {
    XDestroyImage(image);
    return "out of memory";
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      XPutPixel(image, x, y,
                pixel_value(visual->red_mask, visual->green_mask, visual->blue_mask, pixel(x, y)));
    }
  }
  GC gc = XCreateGC(d, drawable, 0, nullptr);
  XPutImage(d, drawable, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XFreeGC(d, gc);
  // Waits until the server has handled the upload, so that a grab over another connection sees the
  // new pixels.
  XSync(d, False);
  XDestroyImage(image);  // frees data
  return {};
}

}  // namespace

std::string paint_window(Display* display, unsigned long window, int w, int h,
                         const PixelFn& pixel) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) return "no such window";
  return paint_drawable(display, window, attrs.visual, attrs.depth, w, h, pixel);
}

Rgb stored_colour(Rgb p, int red_bits, int green_bits, int blue_bits) {
  auto held = [](uint8_t v, int bits) -> uint8_t {
    if (bits >= 8) return v;
    const unsigned top = v >> (8 - bits);
    unsigned out = 0;
    // Copies of the top bits are laid end to end until the byte is full. 0xAB at 5 bits has top
    // 0x15: 0xA8 at pos 3, then 0x05 at pos -2, give 0xAD. bits must be at least 1, or pos would
    // never fall.
    for (int pos = 8 - bits; pos > -bits; pos -= bits) out |= pos >= 0 ? top << pos : top >> -pos;
    return static_cast<uint8_t>(out);
  };
  return {held(p.r, red_bits), held(p.g, green_bits), held(p.b, blue_bits)};
}

std::string paint_root(const std::string& display_name, int screen, const PixelFn& pixel) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return "cannot open " + display_name;
  // The range is checked first because the screen macros below index Xlib's screen array directly.
  if (screen < 0 || screen >= ScreenCount(d)) {
    XCloseDisplay(d);
    return "no screen " + std::to_string(screen);
  }
  const std::string error =
      paint_drawable(d, RootWindow(d, screen), DefaultVisual(d, screen), DefaultDepth(d, screen),
                     DisplayWidth(d, screen), DisplayHeight(d, screen), pixel);
  XCloseDisplay(d);
  return error;
}

}  // namespace kavrix_test
