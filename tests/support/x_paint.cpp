#include "x_paint.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kavrix_test {

Rgb known_pixel(int x, int y, int seed) {
  Rgb p;
  p.r = static_cast<uint8_t>(1 + (3 * x + 5 * y + 17 * seed) % 255);
  p.g = static_cast<uint8_t>(7 * x + 11 * y + 40 + 29 * seed);
  p.b = static_cast<uint8_t>((13 * x) ^ (2 * y + seed));
  return p;
}

std::string paint_root(const std::string& display_name, int screen, const PixelFn& pixel) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return "cannot open " + display_name;
  if (screen < 0 || screen >= ScreenCount(d)) {
    XCloseDisplay(d);
    return "no screen " + std::to_string(screen);
  }
  Visual* visual = DefaultVisual(d, screen);
  if (DefaultDepth(d, screen) != 24 || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0x00ff00 || visual->blue_mask != 0x0000ff) {
    XCloseDisplay(d);
    return "screen is not depth 24 with 8-bit masks";
  }
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  char* data = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
  XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, data, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, 0);
  if (!image) {
    std::free(data);
    XCloseDisplay(d);
    return "XCreateImage failed";
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb p = pixel(x, y);
      XPutPixel(image, x, y, (static_cast<unsigned long>(p.r) << 16) | (p.g << 8) | p.b);
    }
  }
  XPutImage(d, RootWindow(d, screen), DefaultGC(d, screen), image, 0, 0, 0, 0,
            static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(d, False);
  XDestroyImage(image);  // frees data
  XCloseDisplay(d);
  return {};
}

}  // namespace kavrix_test
