// The process-wide text of the latest failure, read by kavrix_last_error().
#pragma once

namespace kavrix {

constexpr int kLastErrorSize = 512;

extern char g_last_error[kLastErrorSize];

// Formats a message into g_last_error, cut after 511 bytes like vsnprintf.
void set_last_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavrix
