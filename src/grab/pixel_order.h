// The pixel orders a grabber hands frames out in, and the conversion from
// the server's BGRA into them.
#pragma once

#include <cstdint>

namespace kavrix {

enum class PixelOrder : int32_t { bgra = 0, rgba = 1, rgb = 2 };

// False for a value that names no order.
bool pixel_order_from(int32_t value, PixelOrder* order);

int bytes_per_pixel(PixelOrder order);

// Writes width x height pixels of BGRA at `src` in `order` at `dst`. With
// `opaque`, the alpha byte of a four-byte order is 255 (the source's fourth
// byte is then padding); otherwise it is the source's.
void convert_pixels(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height, PixelOrder order, bool opaque);

}  // namespace kavrix
