// Reading JPEG files back with libjpeg, an independent decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix_test {

struct DecodedJpeg {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  int components = 0;        // as stored in the file: 3 for colour
  std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

DecodedJpeg decode_jpeg(const std::string& path);

// How far a decoded JPEG lies from the expected colours.
struct JpegError {
  double mean = 0;  // mean absolute difference over every channel
  int max = 0;      // largest absolute difference of one channel
};

// `expected(x, y, rgb)` writes the three bytes the pixel should hold.
template <typename Expected>
JpegError jpeg_error(const DecodedJpeg& jpeg, Expected&& expected) {
  JpegError e;
  uint64_t sum = 0;
  for (uint32_t y = 0; y < jpeg.height; ++y) {
    for (uint32_t x = 0; x < jpeg.width; ++x) {
      uint8_t want[3];
      expected(static_cast<int>(x), static_cast<int>(y), want);
      const uint8_t* got = &jpeg.rgb[(static_cast<size_t>(y) * jpeg.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const int d = got[c] > want[c] ? got[c] - want[c] : want[c] - got[c];
        sum += static_cast<uint64_t>(d);
        if (d > e.max) e.max = d;
      }
    }
  }
  const uint64_t n = static_cast<uint64_t>(jpeg.width) * jpeg.height * 3;
  e.mean = n ? static_cast<double>(sum) / static_cast<double>(n) : 0;
  return e;
}

}  // namespace kavrix_test
