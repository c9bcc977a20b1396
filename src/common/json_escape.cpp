#include "common/json_escape.h"

#include <cstring>

namespace kavrix {

namespace {

// Writes the escaped form of `c` into `buf` and returns its length (1 to 6).
std::size_t escape_byte(unsigned char c, char* buf) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '\\': buf[0] = '\\'; buf[1] = '\\'; return 2;
    case '"':  buf[0] = '\\'; buf[1] = '"';  return 2;
    case '\b': buf[0] = '\\'; buf[1] = 'b';  return 2;
    case '\f': buf[0] = '\\'; buf[1] = 'f';  return 2;
    case '\n': buf[0] = '\\'; buf[1] = 'n';  return 2;
    case '\r': buf[0] = '\\'; buf[1] = 'r';  return 2;
    case '\t': buf[0] = '\\'; buf[1] = 't';  return 2;
    default: break;
  }
  if (c < 0x20) {
    std::memcpy(buf, "\\u00", 4);
    buf[4] = hex[c >> 4];
    buf[5] = hex[c & 0xF];
    return 6;
  }
  buf[0] = static_cast<char>(c);
  return 1;
}

}  // namespace

void json_escape_path(const char* path, char* out) {
  // The last byte of the buffer is kept for the terminator; an ordinary byte
  // stops one earlier, so a path without special bytes is cut at 1022.
  constexpr std::size_t kLimit = kEscapedPathSize - 1;
  std::size_t len = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    if (len >= kLimit - 1) break;
    char piece[6];
    std::size_t n = escape_byte(*p, piece);
    if (len + n > kLimit) break;
    std::memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
}

}  // namespace kavrix
