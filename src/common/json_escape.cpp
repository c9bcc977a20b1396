#include "common/json_escape.h"

#include <cstring>

#include "common/utf8.h"

namespace kavrix {

namespace {

// Writes the escaped form of the ASCII byte `c` into `buf` and returns its
// length (1 to 6).
std::size_t escape_ascii(unsigned char c, char* buf) {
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

constexpr char kReplacement[] = "\\ufffd";
constexpr std::size_t kReplacementLength = sizeof kReplacement - 1;

}  // namespace

void json_escape_path(const char* path, char* out) {
  // The last byte of the buffer is kept for the terminator; an ordinary byte
  // stops one earlier, so a path without special bytes is cut at 1022.
  constexpr std::size_t kLimit = kEscapedPathSize - 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  std::size_t left = std::strlen(path);
  std::size_t len = 0;
  while (left > 0) {
    if (len >= kLimit - 1) break;
    // One piece: an escaped ASCII byte, a whole multi-byte character, or the
    // replacement for bytes that are no UTF-8. It goes in whole or not at all.
    char piece[6];
    std::size_t taken = 1, n = 0;
    if (*p < 0x80) {
      n = escape_ascii(*p, piece);
    } else {
      const Utf8Char c = read_utf8_char(p, left);
      taken = c.length;
      if (c.valid) {
        n = c.length;
        std::memcpy(piece, p, n);
      } else {
        n = kReplacementLength;
        std::memcpy(piece, kReplacement, n);
      }
    }
    if (len + n > kLimit) break;
    std::memcpy(out + len, piece, n);
    len += n;
    p += taken;
    left -= taken;
  }
  out[len] = '\0';
}

void json_escape_append(const char* text, std::size_t n, std::string* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (n > 0) {
    if (*p < 0x80) {
      char piece[6];
      out->append(piece, escape_ascii(*p, piece));
      ++p;
      --n;
      continue;
    }
    const Utf8Char c = read_utf8_char(p, n);
    if (c.valid) {
      out->append(reinterpret_cast<const char*>(p), c.length);
    } else {
      out->append(kReplacement, kReplacementLength);
    }
    p += c.length;
    n -= c.length;
  }
}

}  // namespace kavrix
