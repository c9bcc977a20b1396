#include "common/utf8.h"

namespace kavrix {

Utf8Char read_utf8_char(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  if (lead < 0x80) return {1, true};
  // The number of continuation bytes and the range of the first one, which
  // rules out overlong forms, surrogates and code points past U+10FFFF.
  std::size_t follow = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // a stray continuation byte, C0, C1 or F5 to FF
  }
  std::size_t taken = 1;
  while (taken <= follow) {
    if (taken >= n || s[taken] < low || s[taken] > high) return {taken, false};
    ++taken;
    low = 0x80;
    high = 0xBF;
  }
  return {taken, true};
}

bool is_valid_utf8(const char* s, std::size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = read_utf8_char(p + i, n - i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace kavrix
