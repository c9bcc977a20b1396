// Escaping of file paths for the JSON reports.
#pragma once

#include <cstddef>

namespace kavrix {

constexpr std::size_t kEscapedPathSize = 1024;

// Copies `path` into `out` (kEscapedPathSize bytes) as the contents of a JSON
// string: backslash and double quote get a backslash, bytes below 0x20 their
// short escape or \u00XX, every other byte is copied as it stands. At most
// 1023 bytes are written before the terminating zero; a path that does not
// fit is cut before the first byte or escape that would not fit, so an escape
// is never cut in half. An ordinary byte is only taken while fewer than 1022
// bytes are out.
void json_escape_path(const char* path, char* out);

}  // namespace kavrix
