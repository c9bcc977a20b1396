// Escaping of file paths for the JSON reports.
#pragma once

#include <cstddef>
#include <string>

namespace kavrix {

constexpr std::size_t kEscapedPathSize = 1024;

// Copies `path` into `out` (kEscapedPathSize bytes) as the contents of a JSON
// string: backslash and double quote get a backslash, bytes below 0x20 their
// short escape or \u00XX, and valid UTF-8 characters are copied as they
// stand. Bytes that do not form UTF-8 (a stray continuation byte, an overlong
// form, an encoded surrogate, a code point past U+10FFFF, a sequence cut
// short) become \ufffd, one for each broken piece, so the result is always
// valid UTF-8 JSON. At most 1023 bytes are written before the terminating
// zero; a path that does not fit is cut before the first piece (escape,
// character or replacement) that would not fit, so nothing is cut in half.
// A piece is only begun while fewer than 1022 bytes are out.
void json_escape_path(const char* path, char* out);

// Appends the `n` bytes at `text` to `out` as the inside of a JSON string,
// whatever their length: bytes that are no UTF-8 become \ufffd, control
// characters are escaped.
void json_escape_append(const char* text, std::size_t n, std::string* out);

}  // namespace kavrix
