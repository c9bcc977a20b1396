// PNG files from 32-bit pixels: uncompressed (8-bit RGBA, stored deflate
// blocks), or compressed with libdeflate at a level from 1 to 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "still/png_checksums.h"
#include "still/still_codes.h"

namespace kavrix {

// PNG's limit on a chunk's data length.
constexpr int64_t kPngMaxChunkLength = 0x7FFFFFFF;

// Highest deflate level of PngWriteOptions::level.
constexpr int kPngMaxLevel = 9;

struct PngWriteOptions {
  // Write alpha as 255 whatever the pixels hold (pixels whose fourth byte is
  // padding, as on a depth-24 screen).
  bool opaque = false;
  // Largest data length of one IDAT chunk; a longer zlib stream is split
  // over several chunks. Smaller values exist for tests.
  int64_t max_idat_length = kPngMaxChunkLength;
  // Stored blocks staged in memory between two writes to the file.
  int stage_blocks = 4;
  // 0: stored blocks, as above. 1 to 9: deflate at that level (libdeflate),
  // filter None on the first row and Up on the others, and colour type 2
  // (RGB) when `opaque`; the scanlines and the compressed stream are built
  // in memory before the IDAT chunks go out. Any other value counts as 0.
  int level = 0;
  // Parts of the rows compressed at once on threads of their own
  // (deflate_rows); 0: by the picture's size. Other values exist for tests.
  int deflate_parts = 0;
};

// Writes `height` rows of `width` pixels, rows `stride` bytes apart (0 or
// less: width * 4), in the order red, green, blue, alpha, or blue, green,
// red, alpha when `bgra` is non-zero. Gives one of the kStill codes; every
// write and the closing of the file are checked.
int write_png_internal(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
                       int32_t stride, int bgra, const PngWriteOptions& options = {});

// A compressed picture made apart from its file, so that the compression can
// start while the pixels are still coming in and the file be written later.
struct PngImageData {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  int32_t width = 0, height = 0;
  bool rgb = false;  // colour type 2, else 6
  std::unique_ptr<uint8_t, Free> zlib;
  std::size_t size = 0;
};

// The parts that the deflate path compresses at once for such a picture:
// part i holds rows [height * i / n, height * (i + 1) / n). 1 for level 0.
int png_deflate_parts(int32_t width, int32_t height, const PngWriteOptions& options);

// The deflate path of write_png_internal (options.level 1 to 9) without the
// file: the same bytes as a file's image data. Before a part reads its rows
// it calls `rows_ready(end)`, the end of its rows, which may wait until they
// are in place (parts run on several threads at once); false abandons the
// picture, and whatever comes out must then be thrown away. An empty
// `rows_ready` reads at once.
int compress_png(int32_t width, int32_t height, const uint8_t* pixels, int32_t stride, int bgra,
                 const PngWriteOptions& options, const std::function<bool(int32_t rows)>& rows_ready,
                 PngImageData* out);

// Writes such a picture as a PNG file; codes as write_png_internal.
int write_png_image_data(const char* path, const PngImageData& data,
                         const PngWriteOptions& options = {});

}  // namespace kavrix
