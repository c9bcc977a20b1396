// Uncompressed PNG files (8-bit RGBA, stored deflate blocks) from 32-bit pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "still/png_checksums.h"

namespace kavrix {

// PNG's limit on a chunk's data length.
constexpr int64_t kPngMaxChunkLength = 0x7FFFFFFF;

// Codes of write_png_internal.
constexpr int kPngOk = 0;
constexpr int kPngBadArgument = -1;
constexpr int kPngCannotCreate = -2;
constexpr int kPngWriteFailed = -3;
constexpr int kPngNoScanlineMemory = -4;
constexpr int kPngNoChunkMemory = -5;

struct PngWriteOptions {
  // Write alpha as 255 whatever the pixels hold (pixels whose fourth byte is
  // padding, as on a depth-24 screen).
  bool opaque = false;
  // Largest data length of one IDAT chunk; a longer zlib stream is split
  // over several chunks. Smaller values exist for tests.
  int64_t max_idat_length = kPngMaxChunkLength;
  // Stored blocks staged in memory between two writes to the file.
  int stage_blocks = 4;
};

// Writes `height` rows of `width` pixels, rows `stride` bytes apart (0 or
// less: width * 4), in the order red, green, blue, alpha, or blue, green,
// red, alpha when `bgra` is non-zero. Gives one of the codes above; every
// write and the closing of the file are checked.
int write_png_internal(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
                       int32_t stride, int bgra, const PngWriteOptions& options = {});

}  // namespace kavrix
