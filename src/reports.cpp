/*
 * Formats one-line JSON reports into buffers that the caller supplies, with snprintf cutting off
 * whatever exceeds the given size.
 */
#include "reports.h"

#include <cstdio>

#include "json_escape.h"

namespace kavrix {

char g_probe_json[kProbeReportSize];

void format_probe_report(char* out, std::size_t size, int32_t width, int32_t height,
                         int32_t refresh_hz) {
  // Only the size and refresh rate vary; the report names one display, index 0.
  std::snprintf(out, size,
                "{\"displays\":[{\"index\":0,\"width\":%d,\"height\":%d,\"refresh_hz\":%d}],"
                "\"capture_method\":\"%s\",\"can_audio\":%s}",
                width, height, refresh_hz, "x11", "true");
}

void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes) {
  char escaped[kEscapedPathSize];
  json_escape_path(path, escaped);
  // int64_t is long on some platforms, so the cast makes the argument match %lld.
  std::snprintf(out, size,
                "{\"ok\":true,\"output\":\"%s\",\"width\":%d,\"height\":%d,\"size_bytes\":%lld}",
                escaped, width, height, static_cast<long long>(size_bytes));
}

}  // namespace kavrix
