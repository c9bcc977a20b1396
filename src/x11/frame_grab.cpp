#include "x11/frame_grab.h"

#include <bit>
#include <cstring>

#include "x11/x_connection.h"

namespace kavrix {

void generate_pattern_frame(uint8_t* buffer, int32_t width, int32_t height, int64_t frame) {
  if (width <= 0 || height <= 0) return;
  const uint8_t red = static_cast<uint8_t>(7 * frame);
  const uint8_t blue0 = static_cast<uint8_t>(5 * frame);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = buffer + static_cast<int64_t>(y) * width * 4;
    const uint8_t green = static_cast<uint8_t>(3 * frame + y);
    if constexpr (std::endian::native == std::endian::little) {
      // A row repeats every 256 pixels: build that period as 32-bit words,
      // then copy it along the row.
      const uint32_t fixed = 0xFF000000u | static_cast<uint32_t>(red) << 16 |
                             static_cast<uint32_t>(green) << 8;
      uint32_t period[256];
      const int32_t n = width < 256 ? width : 256;
      for (int32_t x = 0; x < n; ++x) period[x] = fixed | static_cast<uint8_t>(blue0 + x);
      for (int32_t x = 0; x < width; x += 256) {
        const int32_t run = width - x < 256 ? width - x : 256;
        std::memcpy(row + static_cast<int64_t>(x) * 4, period, static_cast<std::size_t>(run) * 4);
      }
    } else {
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* px = row + static_cast<int64_t>(x) * 4;
        px[0] = static_cast<uint8_t>(blue0 + x);
        px[1] = green;
        px[2] = red;
        px[3] = 255;
      }
    }
  }
}

XImagePtr grab_image(XConnection* conn, Window root, int32_t x, int32_t y, int32_t width,
                     int32_t height) {
  if (!conn || conn->dead() || root == 0) return nullptr;
  // The request carries x and y in 16 signed bits and the size in 16
  // unsigned bits; Xlib would cut larger values and read another rectangle.
  // No root window reaches that far, so such a rectangle lies outside it.
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX || width > UINT16_MAX ||
      height > UINT16_MAX) {
    return nullptr;
  }
  conn->take_error();
  XImagePtr image(XGetImage(conn->display(), root, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap));
  if (!image || image->bits_per_pixel != 32 || !image->data) return nullptr;
  return image;
}

GrabResult grab_frame(XConnection* conn, Window root, int32_t x, int32_t y, int32_t width,
                      int32_t height, int64_t frame, uint8_t* buffer) {
  XImagePtr image = grab_image(conn, root, x, y, width, height);
  if (!image) {
    generate_pattern_frame(buffer, width, height, frame);
    return {false, 0};
  }
  const int64_t row_bytes = static_cast<int64_t>(width) * 4;
  for (int32_t r = 0; r < height; ++r) {
    std::memcpy(buffer + r * row_bytes,
                image->data + static_cast<int64_t>(r) * image->bytes_per_line, row_bytes);
  }
  return {true, image->depth};
}

}  // namespace kavrix
