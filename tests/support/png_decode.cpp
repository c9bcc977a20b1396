/*
 * Reads PNG files back in three ways: pixels decoded by libpng's simplified API, the list of chunk
 * headers, and the raw bytes. decode_png reports failure through ok and error, while the other two
 * return what they gathered, so a file that can't be opened gives an empty vector.
 */
#include "png_decode.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

namespace kavrix_test {

DecodedPng decode_png(const std::string& path) {
  DecodedPng out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    out.error = image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  // The size depends on the format, so the format has to be set first.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    out.error = image.message;
    png_image_free(&image);
    return out;
  }
  out.width = image.width;
  out.height = image.height;
  out.ok = true;
  return out;
}

std::vector<PngChunk> list_png_chunks(const std::string& path) {
  std::vector<PngChunk> chunks;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return chunks;
  uint64_t offset = 8;
  for (;;) {
    if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) break;
    unsigned char head[8];
    // Seeking past the end succeeds, so this short read is what ends the list.
    if (std::fread(head, 1, 8, f.get()) != 8) break;
    uint32_t len = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                   (uint32_t(head[2]) << 8) | head[3];
    chunks.push_back({std::string(reinterpret_cast<char*>(head + 4), 4), len, offset});
    // Length, type and CRC take 4 bytes each: a 13-byte IHDR at offset 8 puts the next chunk at 8
    // + 12 + 13 = 33.
    offset += 12 + static_cast<uint64_t>(len);
  }
  return chunks;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return data;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.insert(data.end(), buf, buf + n);
  return data;
}

}  // namespace kavrix_test
