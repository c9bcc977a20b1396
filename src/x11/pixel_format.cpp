/*
 * Classifies a pixel layout once, in the constructor, and then converts rows by the quickest loop
 * that the layout allows. The constructor also fills the tables that the loops read, so a row
 * costs only shifts and look-ups. An early return there leaves the kind at unknown, apart from the
 * one for bgra32, and row_to_bgra then writes nothing.
 */
#include "x11/pixel_format.h"

#include <bit>
#include <cstring>
#include <new>

#include <X11/X.h>

namespace kavrix {

namespace {

// The field of a contiguous mask of 1 to 16 bits, or bits 0 for any other.
ChannelField field_of(unsigned long mask) {
  ChannelField f;
  // unsigned long may have 64 bits, so larger masks are refused before the cast would cut them. A
  // zero mask would make the shift below 32, which is undefined.
  if (mask == 0 || mask > 0xFFFFFFFFul) return f;
  const uint32_t m = static_cast<uint32_t>(mask);
  const int shift = std::countr_zero(m);
  const int bits = std::popcount(m);
  // Shifted down, a contiguous mask is all ones: 0x7E0 has shift 5 and 6 bits, and both sides give
  // 63. A mask with a gap, 0x5, gives 5 against 3. Testing for more than 16 bits first keeps the
  // shift by `bits` below 32.
  if (bits > 16 || (m >> shift) != (uint32_t{1} << bits) - 1) return f;
  f.shift = shift;
  f.bits = bits;
  return f;
}

// `bits` bits widened to 8 by repeating them from the top: 5 bits abcde
// become abcdeabc.
uint8_t widen(uint32_t value, int bits) {
  uint32_t out = 0;
  // Needs 1 to 8 bits; with 0 the loop would not end. For 10110 the passes give 10110000 and
  // 00000101, together 10110101.
  for (int filled = 0; filled < 8; filled += bits) out |= (value << (8 - bits)) >> filled;
  return static_cast<uint8_t>(out);
}

}  // namespace

PixelFormat::PixelFormat(int bits_per_pixel, int byte_order, unsigned long red_mask,
                         unsigned long green_mask, unsigned long blue_mask)
    : bits_per_pixel_(bits_per_pixel), byte_order_(byte_order) {
  // The size and byte order are already stored, so same_layout() works for unknown formats too.
  if (byte_order != LSBFirst) return;
  if (bits_per_pixel == 32 && red_mask == 0xFF0000 && green_mask == 0xFF00 && blue_mask == 0xFF) {
    kind_ = Kind::bgra32;
    return;
  }
  if (bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32) return;
  const unsigned long masks[3] = {red_mask, green_mask, blue_mask};
  for (int c = 0; c < 3; ++c) {
    fields_[c] = field_of(masks[c]);
    if (fields_[c].bits == 0 || fields_[c].shift + fields_[c].bits > bits_per_pixel) return;
  }
  if ((red_mask & green_mask) || (red_mask & blue_mask) || (green_mask & blue_mask)) return;
  for (int c = 0; c < 3; ++c) {
    const int bits = fields_[c].bits;
    // At most 7 bits get past this, which is why 128 entries per channel are enough.
    if (bits >= 8) continue;
    for (uint32_t v = 0; v < (uint32_t{1} << bits); ++v) widen_[c][v] = widen(v, bits);
  }
  // Set before the look-up table is tried, so a failed allocation costs speed and not the format.
  kind_ = Kind::masked;
  wide_ = bits_per_pixel == 32 && fields_[0].bits >= 8 && fields_[1].bits >= 8 &&
          fields_[2].bits >= 8;
  if (bits_per_pixel == 16) {
    lookup_.reset(new (std::nothrow) uint32_t[65536]);
    if (!lookup_) return;  // the general loop then
    for (uint32_t v = 0; v < 65536; ++v) {
      // channel() reads widen_, so that table has to be filled by now. Copying bytes keeps blue
      // first in memory whatever the host's byte order.
      const uint8_t px[4] = {channel(v, 2), channel(v, 1), channel(v, 0), 255};
      std::memcpy(&lookup_[v], px, 4);
    }
  }
}

inline uint8_t PixelFormat::channel(uint32_t value, int c) const {
  const ChannelField& f = fields_[c];
  // The cast drops the channels above. Ten bits at shift 20 are moved down by 22, so 1023 becomes
  // 255.
  if (f.bits >= 8) return static_cast<uint8_t>(value >> (f.shift + f.bits - 8));
  return widen_[c][(value >> f.shift) & ((uint32_t{1} << f.bits) - 1)];
}

template <int Bytes>
void PixelFormat::convert_row(const uint8_t* src, uint8_t* dst, int32_t width) const {
  for (int32_t x = 0; x < width; ++x, src += Bytes, dst += 4) {
    uint32_t v = src[0] | static_cast<uint32_t>(src[1]) << 8;
    if constexpr (Bytes >= 3) v |= static_cast<uint32_t>(src[2]) << 16;
    if constexpr (Bytes == 4) v |= static_cast<uint32_t>(src[3]) << 24;
    dst[0] = channel(v, 2);
    dst[1] = channel(v, 1);
    dst[2] = channel(v, 0);
    dst[3] = 255;
  }
}

void PixelFormat::convert_wide_row(const uint8_t* src, uint8_t* dst, int32_t width) const {
  // wide_ promises at least 8 bits per channel, so none of these shift counts is negative.
  const int r = fields_[0].shift + fields_[0].bits - 8;
  const int g = fields_[1].shift + fields_[1].bits - 8;
  const int b = fields_[2].shift + fields_[2].bits - 8;
  int32_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four pixels at a time (SSE2, NEON): the loop alone is not vectorised
    // at -O2.
    using u32x4 = uint32_t __attribute__((vector_size(16)));
    for (; x + 4 <= width; x += 4) {
      u32x4 v;
      std::memcpy(&v, src + static_cast<int64_t>(x) * 4, 16);
      // On a little-endian host the lowest byte of each lane is stored first, which gives blue,
      // green, red, 255.
      const u32x4 out =
          0xFF000000u | ((v >> r) & 0xFF) << 16 | ((v >> g) & 0xFF) << 8 | ((v >> b) & 0xFF);
      std::memcpy(dst + static_cast<int64_t>(x) * 4, &out, 16);
    }
  }
  // Takes the 0 to 3 pixels left over, or the whole row on a big-endian host.
  for (; x < width; ++x) {
    const uint8_t* s = src + static_cast<int64_t>(x) * 4;
    const uint32_t v = s[0] | static_cast<uint32_t>(s[1]) << 8 |
                       static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[3]) << 24;
    uint8_t* d = dst + static_cast<int64_t>(x) * 4;
    d[0] = static_cast<uint8_t>(v >> b);
    d[1] = static_cast<uint8_t>(v >> g);
    d[2] = static_cast<uint8_t>(v >> r);
    d[3] = 255;
  }
}

void PixelFormat::convert_lookup_row(const uint8_t* src, uint8_t* dst, int32_t width) const {
  const uint32_t* lookup = lookup_.get();
  for (int32_t x = 0; x < width; ++x) {
    const uint32_t v = src[2 * x] | static_cast<uint32_t>(src[2 * x + 1]) << 8;
    std::memcpy(dst + static_cast<int64_t>(x) * 4, &lookup[v], 4);
  }
}

void PixelFormat::row_to_bgra(const uint8_t* src, uint8_t* dst, int32_t width) const {
  if (kind_ != Kind::masked) return;
  if (wide_) return convert_wide_row(src, dst, width);
  if (lookup_) return convert_lookup_row(src, dst, width);
  switch (bits_per_pixel_) {
    // Reached for 16 bits only when the look-up table could not be allocated.
    case 16: convert_row<2>(src, dst, width); break;
    case 24: convert_row<3>(src, dst, width); break;
    default: convert_row<4>(src, dst, width); break;
  }
}

}  // namespace kavrix
