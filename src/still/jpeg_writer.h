// JPEG files from 32-bit pixels, through libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "still/still_codes.h"

namespace kavrix {

constexpr int kJpegDefaultQuality = 90;

// Writes `height` rows of `width` pixels, rows `stride` bytes apart (0 or
// less: width * 4), in the order blue, green, red, padding (or red, green,
// blue, padding when `bgra` is zero) as a baseline JPEG of `quality` (1 to
// 100; anything else counts as the default), 4:2:0. The fourth byte is never
// read. Gives one of the kStill codes (still_codes.h): kStillBadArgument,
// kStillCannotCreate, kStillWriteFailed, or kStillNoRowMemory when the
// encoder finds no memory (the file then holds what reached it).
int write_jpeg(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
               int32_t stride, int bgra, int quality);

// A JPEG made apart from its file, so that it can be compressed while the
// rows are still coming in and the file be written later.
struct JpegImageData {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
  std::size_t size = 0;
};

// The bytes write_jpeg would write, in memory. Before each row is read it
// calls `rows_ready(n)`, n the rows read so far and this one, which may wait
// until they are in place; false abandons the picture (kStillBadArgument). An
// empty `rows_ready` reads at once.
int compress_jpeg(int32_t width, int32_t height, const uint8_t* pixels, int32_t stride, int bgra,
                  int quality, const std::function<bool(int32_t rows)>& rows_ready,
                  JpegImageData* out);

// Writes such a picture as a file; codes as write_jpeg.
int write_jpeg_data(const char* path, const JpegImageData& data);

}  // namespace kavrix
