#pragma once

#include <cstdint>

namespace kavrix {

// Size of the file at `path` in bytes, exact beyond 4 GiB; 0 when the file
// cannot be opened.
int64_t file_size_of(const char* path);

// Whether `path` leads to a FIFO or a socket: names that are never written,
// since opening them would wait for a peer or talk to one.
bool names_pipe_or_socket(const char* path);

}  // namespace kavrix
