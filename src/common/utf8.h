// Reading UTF-8: where a character ends, and whether bytes are UTF-8 at all.
#pragma once

#include <cstddef>

namespace kavrix {

// The character at the start of `s`, which holds `n` bytes (n > 0).
struct Utf8Char {
  std::size_t length;  // bytes taken: 1 to 4
  bool valid;          // false: those bytes stand for one U+FFFD
};

// Reads one character: valid when it is the shortest form of a code point
// up to U+10FFFF that is not a surrogate. Otherwise `length` covers the
// longest start of a valid sequence there (at least the one byte), so that
// each broken piece becomes one replacement character, as decoders that
// follow the Unicode standard's practice do.
Utf8Char read_utf8_char(const unsigned char* s, std::size_t n);

// Whether all `n` bytes at `s` are UTF-8.
bool is_valid_utf8(const char* s, std::size_t n);

}  // namespace kavrix
