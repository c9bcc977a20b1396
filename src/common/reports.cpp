#include "common/reports.h"

#include <cstdio>

#include "common/json_escape.h"

namespace kavrix {

char g_probe_json[kProbeReportSize];

void format_probe_report(char* out, std::size_t size, int32_t width, int32_t height,
                         int32_t refresh_hz) {
  std::snprintf(out, size,
                "{\"displays\":[{\"index\":0,\"width\":%d,\"height\":%d,\"refresh_hz\":%d}],"
                "\"capture_method\":\"%s\",\"can_audio\":%s}",
                width, height, refresh_hz, "x11", "true");
}

void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes) {
  char escaped[kEscapedPathSize];
  json_escape_path(path, escaped);
  std::snprintf(out, size,
                "{\"ok\":true,\"output\":\"%s\",\"width\":%d,\"height\":%d,\"size_bytes\":%lld}",
                escaped, width, height, static_cast<long long>(size_bytes));
}

void format_status_report(char* out, std::size_t size, double elapsed_s, int64_t size_bytes,
                          int64_t dropped_frames) {
  std::snprintf(out, size,
                "{\"progress_percent\":0,\"elapsed_s\":%.2f,\"size_mb\":%.2f,"
                "\"dropped_frames\":%lld}",
                elapsed_s, megabytes(size_bytes), static_cast<long long>(dropped_frames));
}

void format_stop_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                        double duration_s, int64_t frames, int64_t dropped_frames) {
  char escaped[kEscapedPathSize];
  json_escape_path(path, escaped);
  std::snprintf(out, size,
                "{\"output\":\"%s\",\"size_mb\":%.2f,\"duration_s\":%.2f,\"frames\":%lld,"
                "\"dropped_frames\":%lld}",
                escaped, megabytes(size_bytes), duration_s, static_cast<long long>(frames),
                static_cast<long long>(dropped_frames));
}

}  // namespace kavrix
