// The PNG writer's argument handling: sizes, strides and pixel orders from
// the input, pixels from the rest of it. Every file written must decode with
// libpng to exactly the pixels the arguments describe.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "still/png_writer.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kavrix-fuzz-" + std::to_string(getpid()) +
           ".png";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // Small signed sizes, so that invalid ones (0, negative) come up often.
  const int32_t width = static_cast<int8_t>(data[0]) % 48;
  const int32_t height = static_cast<int8_t>(data[1]) % 48;
  const int32_t stride = static_cast<int16_t>(data[2] | data[3] << 8) % 400;
  const int bgra = data[4] & 1;
  kavrix::PngWriteOptions options;
  options.opaque = (data[4] & 2) != 0;
  options.max_idat_length = (data[4] & 4) ? 1 + data[5] : kavrix::kPngMaxChunkLength;
  // Deflate levels 1 to 9 (10 to 15 mean stored blocks), in one part or three.
  options.level = (data[4] >> 3) & 15;
  options.deflate_parts = (data[4] & 128) ? 3 : 1;
  data += 6;
  size -= 6;

  const int64_t row = stride > 0 ? stride : int64_t(width) * 4;
  const int64_t need =
      (width > 0 && height > 0) ? (int64_t(height) - 1) * row + int64_t(width) * 4 : 0;
  std::vector<uint8_t> pixels(static_cast<size_t>(need > 0 ? need : 1));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = size ? data[i % size] : uint8_t(i);

  const std::string& path = scratch_path();
  unlink(path.c_str());
  const int rc =
      kavrix::write_png_internal(path.c_str(), width, height, pixels.data(), stride, bgra, options);
  const bool valid = width > 0 && height > 0;
  if (!valid) {
    if (rc != kavrix::kStillBadArgument || access(path.c_str(), F_OK) == 0) std::abort();
    return 0;
  }
  if (rc != kavrix::kStillOk) std::abort();

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) std::abort();
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) std::abort();
  if (image.width != uint32_t(width) || image.height != uint32_t(height)) std::abort();
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* s = &pixels[size_t(y * row + x * 4)];
      const uint8_t* d = &decoded[(size_t(y) * width + x) * 4];
      const uint8_t r = bgra ? s[2] : s[0], b = bgra ? s[0] : s[2];
      const uint8_t a = options.opaque ? 255 : s[3];
      if (d[0] != r || d[1] != s[1] || d[2] != b || d[3] != a) std::abort();
    }
  }
  unlink(path.c_str());
  return 0;
}
