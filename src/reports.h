// The one-line JSON reports that the library lends to the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

constexpr std::size_t kProbeReportSize = 4096;
constexpr std::size_t kReportSize = 1024;

extern char g_probe_json[kProbeReportSize];

void format_probe_report(char* out, std::size_t size, int32_t width, int32_t height,
                         int32_t refresh_hz);

// `path` is escaped here.
void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes);

}  // namespace kavrix
