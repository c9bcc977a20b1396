// The exported C functions: argument checks, calls into the modules, codes
// and messages. No exception leaves this file.
#include "kavrix.h"

#include "audio/source_list.h"
#include "common/capture_options.h"
#include "x11/display_info.h"
#include "common/last_error.h"
#include "still/file_writer.h"
#include "still/png_writer.h"
#include "still/still_codes.h"
#include "common/reports.h"
#include "still/screenshot.h"
#include "x11/x_connection.h"

#include <cerrno>
#include <cstring>
#include <vector>

using namespace kavrix;

namespace {

#ifndef KAVRIX_VERSION_TEXT
#error "KAVRIX_VERSION_TEXT comes from the build: project(VERSION) in CMakeLists.txt"
#endif

// One buffer serves every screenshot report, so a caller that wants to keep a report must copy it
// before the next kavrix_screenshot.
char shot_json[kReportSize];
const char kVersion[] = KAVRIX_VERSION_TEXT;

}  // namespace

extern "C" {

KAVRIX_API const char* kavrix_version(void) { return kVersion; }

// Gives the library's own message text and not a copy; a caller that needs it beyond its next call
// into the library must copy it.
KAVRIX_API const char* kavrix_last_error(void) { return g_last_error; }

// Fails only on a null `out_json`. A missing X server, a missing sound server or a lack of memory
// makes the report smaller, but the call still gives 0.
KAVRIX_API int32_t kavrix_probe(const char** out_json) {
  if (!out_json) {
    set_last_error("out_json pointer is NULL");
    return -1;
  }
  // Without a server the report is the headless screen alone, as always;
  // with one, every screen with its monitors.
  bool described = false;
  try {
    XConnectionPtr conn = open_time_limited_connection();
    const std::vector<ScreenDescription> screens = describe_screens(conn.get());
    if (!screens.empty()) {
      // Sized for all screens up front, because `displays` keeps raw pointers into the inner
      // vectors, which must stay in place until the report is formatted.
      std::vector<std::vector<ProbeMonitor>> monitors(screens.size());
      std::vector<ProbeDisplay> displays;
      for (std::size_t s = 0; s < screens.size(); ++s) {
        for (const MonitorInfo& m : screens[s].monitors) {
          monitors[s].push_back({m.name, m.x, m.y, m.width, m.height, m.primary, m.refresh_hz});
        }
        // The pointer and count are taken after the inner loop, since a push_back can move a
        // vector's elements.
        displays.push_back({screens[s].index, screens[s].width, screens[s].height, kRefreshHz,
                            monitors[s].data(), monitors[s].size()});
      }
      format_probe_report(g_probe_json, sizeof g_probe_json, displays.data(), displays.size(),
                          server_is_xwayland(conn.get(), screens));
      // Set last, so an exception at any earlier step leaves it false and the headless report is
      // written from the start.
      described = true;
    }
  } catch (...) {
    // Out of memory while connecting or listing: the headless report below.
  }
  if (!described) {
    format_probe_report(g_probe_json, sizeof g_probe_json, kHeadlessWidth, kHeadlessHeight,
                        kRefreshHz);
  }
  // The sound sources, when a sound server answers; without one the report
  // has no such key.
  try {
    // `listed` borrows the c_str() pointers of these strings, so `sources` has to stay alive and
    // unchanged until the append below is done.
    std::vector<SoundSource> sources;
    if (list_sound_sources(&sources)) {
      std::vector<ProbeSoundSource> listed;
      listed.reserve(sources.size());
      for (const SoundSource& s : sources) {
        listed.push_back({s.name.c_str(), s.description.c_str(), s.monitor});
      }
      // Extends the report already in the buffer, so it must follow whichever of the two format
      // calls ran.
      append_probe_sound_sources(g_probe_json, sizeof g_probe_json, listed.data(), listed.size());
    }
  } catch (...) {
    // Out of memory: the report without its sources.
  }
  *out_json = g_probe_json;
  return 0;
}

// Gives 0, or -1 for a bad argument, -2 for a screen or monitor that cannot be used, -3 for lack
// of memory and -4 for a failed write. `*out_json` is set only on success.
KAVRIX_API int32_t kavrix_screenshot(const char* output_path, const char* options_json,
                                     const char** out_json) {
  if (!output_path || !output_path[0]) {
    set_last_error("output PNG path cannot be empty");
    return -1;
  }
  // A refused extension ends the call before the options are parsed or a picture is taken.
  if (const std::string extension = foreign_extension(output_path); !extension.empty()) {
    set_last_error("cannot write a '%s' file: screenshots are PNG (.png) or JPEG (.jpg, .jpeg)",
                   extension.c_str());
    return -1;
  }
  CaptureOptions options;
  parse_options(options_json, &options);
  // Value-initialised because the handler below sets only the status: when take_screenshot throws,
  // nothing is assigned, and the switch still reads a defined outcome.
  ShotOutcome shot{};
  try {
    shot = take_screenshot(output_path, options);
  } catch (...) {
    shot.status = ShotStatus::no_memory;  // only allocation throws there
  }
  switch (shot.status) {
    case ShotStatus::screen_refused:
      set_last_error("display index %d out of range", options.display_index);
      return -2;
    case ShotStatus::no_monitor:
      set_no_monitor_error(options, shot.area);
      return -2;
    case ShotStatus::no_memory:
      set_last_error("out of memory for screenshot buffer");
      return -3;
    case ShotStatus::write_failed:
      // A reason of 0 means that no system error was recorded. The message then carries the
      // writer's code alone, without a misleading strerror text.
      if (const int reason = last_write_errno(); reason != 0) {
        set_last_error("failed to write %s file '%s': rc %d (%s)", still_format_name(shot.format),
                       output_path, shot.write_code, std::strerror(reason));
      } else {
        set_last_error("failed to write %s file '%s': rc %d", still_format_name(shot.format),
                       output_path, shot.write_code);
      }
      return -4;
    case ShotStatus::ok:
      break;
  }
  const CaptureArea& area = shot.area;
  // What was asked for decides the form of the report, not what was found: a monitor that was
  // asked for but not found still gets the longer form, with a null name.
  if (area.monitor_asked || area.window_asked) {
    ShotTarget target{area.monitor_asked, area.monitor_found ? area.monitor_name : nullptr,
                      area.monitor_index, area.window_asked, static_cast<uint32_t>(area.window),
                      shot.window_method, shot.rect.x, shot.rect.y};
    format_screenshot_report(shot_json, sizeof shot_json, output_path, shot.rect.width,
                             shot.rect.height, shot.size_bytes, shot.from_screen, target);
  } else {
    format_screenshot_report(shot_json, sizeof shot_json, output_path, shot.rect.width,
                             shot.rect.height, shot.size_bytes, shot.from_screen);
  }
  // The report pointer is optional here, unlike in kavrix_probe; a caller that wants just the file
  // passes null.
  if (out_json) *out_json = shot_json;
  return 0;
}

// The raw writers set no message; a file that could not be created or
// written leaves the system's reason in errno.
static int32_t raw_png_result(int32_t rc) {
  // For other codes errno is left alone, so a caller should consult it only after one of these
  // two. The code itself is returned unchanged.
  if (rc == kStillCannotCreate || rc == kStillWriteFailed) {
    if (const int reason = last_write_errno(); reason != 0) errno = reason;
  }
  return rc;
}

KAVRIX_API int32_t write_png_rgba(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride) {
  // The last argument tells the shared writer the byte order of the pixels: 0 for RGBA here, 1 for
  // BGRA in the function below.
  return raw_png_result(write_png_internal(path, width, height, pixels, stride, 0));
}

KAVRIX_API int32_t write_png_bgra(const char* path, int32_t width, int32_t height,
                                  const uint8_t* pixels, int32_t stride) {
  return raw_png_result(write_png_internal(path, width, height, pixels, stride, 1));
}

}  // extern "C"
