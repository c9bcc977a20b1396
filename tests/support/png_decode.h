// Reading PNG files back with libpng, an independent decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix_test {

struct DecodedPng {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// Decodes any PNG into 8-bit RGBA.
DecodedPng decode_png(const std::string& path);

struct PngChunk {
  std::string type;
  uint32_t length;
  uint64_t offset;  // of the length field
};

// The chunk list of a PNG file, read from its headers only.
std::vector<PngChunk> list_png_chunks(const std::string& path);

std::vector<uint8_t> read_file(const std::string& path);

}  // namespace kavrix_test
