// Known pixels on an X root window, for tests that read the screen back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavrix_test {

struct Rgb {
  uint8_t r, g, b;
};

using PixelFn = std::function<Rgb(int x, int y)>;

// Paints every pixel of the root window of `screen` on the server at
// `display_name` with pixel(x, y): one depth-24 ZPixmap put with XPutImage,
// then XSync. Gives the empty text on success, else what went wrong.
std::string paint_root(const std::string& display_name, int screen, const PixelFn& pixel);

// A picture that the test pattern never matches (red is never 0) and that
// changes with every column and row, so that a shifted grab shows. `seed`
// gives a different picture for each value.
Rgb known_pixel(int x, int y, int seed = 0);

}  // namespace kavrix_test
