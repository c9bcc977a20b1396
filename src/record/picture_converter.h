// BGRA pictures into the video encoder's pixel format.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "x11/changed_rows.h"

#include "record/ffmpeg_compat.h"

namespace kavrix {

// Converts width x height BGRA pixels (alpha ignored) into an encoder frame
// of the same size, BT.601 limited range.
//
// YUV 4:2:0 at the sizes recordings have (even, at least 16 x 16), the
// encoders' usual format, takes the fast path:
// libyuv's row converters give luma and the mean of each horizontal pixel
// pair, and the chroma rows are then filtered vertically with the taps
// [1 3 3 1] / 8 over the rows 2k-1 .. 2k+2 (the edge rows repeated). That is
// exactly how swscale's bilinear converter builds 4:2:0 from packed RGB at
// the same size, so the picture is the one swscale gives, within one level,
// at a tenth of its time. Every other format goes through swscale.
class PictureConverter {
 public:
  PictureConverter() = default;
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // Prepares for `width` x `height` into `format`; false when no converter
  // exists for it or memory runs out.
  bool open(int width, int height, AVPixelFormat format);
  void close();

  // Whether open() chose the libyuv path.
  bool fast() const { return fast_; }

  // Fills `frame` (writable, of the size and format given to open()) from
  // `bgra`, whose rows are `stride` bytes apart.
  void convert(const uint8_t* bgra, int stride, AVFrame* frame);

  // The same for a `frame` that holds the conversion of the picture before,
  // of which only the rows in `bands` changed: only the rows of the frame
  // that depend on them are made again (the fast path; the other converts
  // whole). The frame then equals a whole conversion of `bgra`.
  void convert_rows(const uint8_t* bgra, int stride, AVFrame* frame,
                    const std::vector<RowBand>& bands);

 private:
  // Chroma rows first_chroma_row to end_chroma_row - 1, with their luma rows.
  void convert_fast(const uint8_t* bgra, int stride, AVFrame* frame, int first_chroma_row,
                    int end_chroma_row);

  int width_ = 0;
  int height_ = 0;
  bool fast_ = false;
  SwsContextPtr sws_;
  // Per-row chroma (pair means) of one band of rows plus the row above and
  // the row below it, for U and for V.
  std::unique_ptr<uint8_t[]> band_u_;
  std::unique_ptr<uint8_t[]> band_v_;
  // Luma of the row below a band, converted only for its chroma.
  std::unique_ptr<uint8_t[]> spare_luma_;
};

}  // namespace kavrix
