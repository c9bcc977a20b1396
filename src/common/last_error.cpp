#include "common/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kavrix {

char g_last_error[kLastErrorSize];

void set_last_error(const char* format, ...) {
  // Grabbers fail on several threads at once: their messages are written
  // one at a time.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_last_error, sizeof g_last_error, format, args);
  va_end(args);
}

}  // namespace kavrix
