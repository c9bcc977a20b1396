/*
 * Reads the kernel's monotonic clock and gives it in whole milliseconds.
 */
#include "common/monotonic_clock.h"

#include <ctime>

namespace kavrix {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kavrix
