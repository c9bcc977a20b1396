// How a server's image lays out its pixels, and their conversion to the
// library's BGRA pixels.
#pragma once

#include <cstdint>
#include <memory>

namespace kavrix {

// One colour channel inside a pixel value.
struct ChannelField {
  int shift = 0;  // lowest bit
  int bits = 0;   // width
};

class PixelFormat {
 public:
  enum class Kind {
    // 32 bits per pixel, least significant byte first, red 0xff0000, green
    // 0xff00, blue 0xff: the bytes are blue, green, red and a fourth byte
    // already, and are read where they lie.
    bgra32,
    // 16, 24 or 32 bits per pixel, least significant byte first, three
    // contiguous channel masks of 1 to 16 bits each (5-6-5, 10-10-10, ...):
    // converted pixel by pixel.
    masked,
    // Anything else (indexed colour, most significant byte first, odd
    // sizes): no pixel can be read.
    unknown,
  };

  PixelFormat() = default;
  PixelFormat(PixelFormat&&) = default;
  PixelFormat& operator=(PixelFormat&&) = default;
  // `byte_order` is Xlib's LSBFirst or MSBFirst.
  PixelFormat(int bits_per_pixel, int byte_order, unsigned long red_mask,
              unsigned long green_mask, unsigned long blue_mask);

  Kind kind() const { return kind_; }
  int bits_per_pixel() const { return bits_per_pixel_; }
  bool same_layout(int bits_per_pixel, int byte_order) const {
    return bits_per_pixel == bits_per_pixel_ && byte_order == byte_order_;
  }

  // Converts `width` pixels of one row (masked formats only) into blue,
  // green, red, 255. Channels wider than 8 bits keep their top 8 bits, so a
  // colour painted as 8 bits per channel reads back unchanged; narrower ones
  // are widened by repeating their bits (0 stays 0, the maximum becomes 255).
  void row_to_bgra(const uint8_t* src, uint8_t* dst, int32_t width) const;

 private:
  template <int Bytes>
  void convert_row(const uint8_t* src, uint8_t* dst, int32_t width) const;
  void convert_wide_row(const uint8_t* src, uint8_t* dst, int32_t width) const;
  void convert_lookup_row(const uint8_t* src, uint8_t* dst, int32_t width) const;
  uint8_t channel(uint32_t value, int c) const;

  Kind kind_ = Kind::unknown;
  int bits_per_pixel_ = 0;
  int byte_order_ = 0;
  ChannelField fields_[3];  // red, green, blue
  // Per channel of fewer than 8 bits: its value widened to 8 bits.
  uint8_t widen_[3][128] = {};
  // 32 bits per pixel and every channel 8 bits or wider: shifts alone.
  bool wide_ = false;
  // 16 bits per pixel: the four output bytes of every pixel value.
  std::unique_ptr<uint32_t[]> lookup_;
};

}  // namespace kavrix
