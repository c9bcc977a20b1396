// JPEG files from 32-bit pixels, through libjpeg-turbo.
#pragma once

#include <cstdint>

namespace kavrix {

constexpr int kJpegDefaultQuality = 90;

// Writes `height` rows of `width` pixels, rows `stride` bytes apart (0 or
// less: width * 4), in the order blue, green, red, padding (or red, green,
// blue, padding when `bgra` is zero) as a baseline JPEG of `quality` (1 to
// 100; anything else counts as the default), 4:2:0. The fourth byte is never
// read. Gives the codes of write_png_internal: -1 bad argument, -2 cannot
// create, -3 write failed, -4 no memory for the encoder (the file then
// holds what reached it).
int write_jpeg(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
               int32_t stride, int bgra, int quality);

}  // namespace kavrix
