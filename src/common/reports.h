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

// {"progress_percent":0,"elapsed_s":E,"size_mb":S,"dropped_frames":D}
void format_status_report(char* out, std::size_t size, double elapsed_s, int64_t size_bytes,
                          int64_t dropped_frames);

// {"output":"PATH","size_mb":S,"duration_s":T,"frames":N,"dropped_frames":D};
// `path` is escaped here.
void format_stop_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                        double duration_s, int64_t frames, int64_t dropped_frames);

// Bytes in units of 1048576.
inline double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace kavrix
