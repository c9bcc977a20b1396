#include "file_size.h"

#include <cstdio>
#include <sys/types.h>

namespace kavrix {

int64_t file_size_of(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  // fseeko/ftello work on 64-bit offsets even where long is 32 bits.
  fseeko(f, 0, SEEK_END);
  off_t pos = ftello(f);
  std::fclose(f);
  return pos < 0 ? 0 : static_cast<int64_t>(pos);
}

}  // namespace kavrix
