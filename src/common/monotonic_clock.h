#pragma once

#include <cstdint>

namespace kavrix {

// Milliseconds of the monotonic clock; unaffected by changes of the wall clock.
int64_t now_ms();

}  // namespace kavrix
