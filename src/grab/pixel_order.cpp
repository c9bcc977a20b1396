#include "grab/pixel_order.h"

#include <bit>
#include <cstring>

#include <libyuv/convert_from_argb.h>

namespace kavrix {

namespace {

// The fourth byte of a pixel, as bits of the 32-bit word it is read as.
constexpr uint32_t kAlphaBits =
    std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

// Sets the fourth byte of each of `width` pixels to 255, a word at a time,
// which the compiler makes vector ORs of (the file is built with the
// vectorizer on). The row is in the cache from its conversion just before.
void make_opaque(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint32_t word;
    std::memcpy(&word, row + 4 * x, 4);
    word |= kAlphaBits;
    std::memcpy(row + 4 * x, &word, 4);
  }
}

// Copies `width` pixels with the fourth byte made 255, in one pass.
void copy_opaque(const uint8_t* src, uint8_t* dst, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint32_t word;
    std::memcpy(&word, src + 4 * x, 4);
    word |= kAlphaBits;
    std::memcpy(dst + 4 * x, &word, 4);
  }
}

}  // namespace

bool pixel_order_from(int32_t value, PixelOrder* order) {
  switch (value) {
    case 0: *order = PixelOrder::bgra; return true;
    case 1: *order = PixelOrder::rgba; return true;
    case 2: *order = PixelOrder::rgb; return true;
    default: return false;
  }
}

int bytes_per_pixel(PixelOrder order) { return order == PixelOrder::rgb ? 3 : 4; }

void convert_pixels(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height, PixelOrder order, bool opaque) {
  // Row by row, so that each row is made whole while it is in the cache.
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<int64_t>(y) * src_stride;
    uint8_t* d = dst + static_cast<int64_t>(y) * dst_stride;
    switch (order) {
      case PixelOrder::bgra:
        if (opaque) {
          copy_opaque(s, d, width);
        } else {
          std::memcpy(d, s, static_cast<std::size_t>(width) * 4);
        }
        break;
      case PixelOrder::rgba:
        // libyuv names orders by the 32-bit word: its ARGB is B, G, R, A in
        // memory, its ABGR R, G, B, A.
        libyuv::ARGBToABGR(s, src_stride, d, dst_stride, width, 1);
        if (opaque) make_opaque(d, width);
        break;
      case PixelOrder::rgb:
        // RAW is R, G, B in memory (RGB24 would be B, G, R).
        libyuv::ARGBToRAW(s, src_stride, d, dst_stride, width, 1);
        break;
    }
  }
}

}  // namespace kavrix
