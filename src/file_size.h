#pragma once

#include <cstdint>

namespace kavrix {

// Size of the file at `path` in bytes, exact beyond 4 GiB; 0 when the file
// cannot be opened.
int64_t file_size_of(const char* path);

}  // namespace kavrix
