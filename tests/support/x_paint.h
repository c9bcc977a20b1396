// Known pixels on an X root window, for tests that read the screen back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct _XDisplay;  // Xlib's Display; Xlib's macros stay out of the tests' headers

namespace kavrix_test {

struct Rgb {
  uint8_t r, g, b;
};

using PixelFn = std::function<Rgb(int x, int y)>;

// Paints every pixel of the root window of `screen` on the server at
// `display_name` with pixel(x, y): one ZPixmap of the screen's depth put
// with XPutImage, then XSync. The screen must be TrueColor; channels of more
// than 8 bits get the colour's bits repeated (0xAB in 10 bits is 0x2AE),
// narrower ones its top bits. Gives the empty text on success, else what
// went wrong.
std::string paint_root(const std::string& display_name, int screen, const PixelFn& pixel);

// The same for the top left w x h pixels of `window` (a TrueColor window of
// any depth) on an open connection.
std::string paint_window(_XDisplay* display, unsigned long window, int w, int h,
                         const PixelFn& pixel);

// The pixel value that paint_root stores for `p` with these channel masks.
unsigned long pixel_value(unsigned long red_mask, unsigned long green_mask,
                          unsigned long blue_mask, Rgb p);

// The colour that a screen with channels of these widths holds for `p`, as
// 8 bits per channel: channels of fewer than 8 bits keep the top bits of the
// colour and read back with those bits repeated (5 bits abcde: abcdeabc);
// wider ones hold every colour exactly.
Rgb stored_colour(Rgb p, int red_bits, int green_bits, int blue_bits);

// A picture that the test pattern never matches (red is never 0) and that
// changes with every column and row, so that a shifted grab shows. `seed`
// gives a different picture for each value.
Rgb known_pixel(int x, int y, int seed = 0);

}  // namespace kavrix_test
