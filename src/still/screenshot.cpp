#include "still/screenshot.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "x11/display_info.h"
#include "common/file_size.h"
#include "x11/frame_grab.h"
#include "still/jpeg_writer.h"
#include "still/overlapped_still.h"
#include "x11/picture_source.h"
#include "still/png_writer.h"
#include "x11/x_connection.h"

namespace kavrix {

ScreenRect screenshot_rect(const CaptureOptions& o, int32_t screen_width, int32_t screen_height) {
  ScreenRect r;
  r.x = o.region_x >= 0 ? o.region_x : 0;
  r.y = o.region_y >= 0 ? o.region_y : 0;
  r.width = o.has_region ? o.region_w : screen_width;
  r.height = o.has_region ? o.region_h : screen_height;
  if (static_cast<int64_t>(r.x) + r.width > screen_width) {
    r.width = static_cast<int32_t>(static_cast<int64_t>(screen_width) - r.x);
  }
  if (static_cast<int64_t>(r.y) + r.height > screen_height) {
    r.height = static_cast<int32_t>(static_cast<int64_t>(screen_height) - r.y);
  }
  if (r.width <= 0) r.width = 100;
  if (r.height <= 0) r.height = 100;
  return r;
}

bool names_jpeg(const char* path) {
  const char* dot = path ? std::strrchr(path, '.') : nullptr;
  if (!dot || std::strchr(dot, '/')) return false;
  return strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0;
}

std::string foreign_extension(const char* path) {
  if (!path) return {};
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = std::strrchr(name, '.');
  if (!dot || dot == name || !dot[1]) return {};
  if (strcasecmp(dot, ".png") == 0 || strcasecmp(dot, ".jpg") == 0 ||
      strcasecmp(dot, ".jpeg") == 0) {
    return {};
  }
  return dot;
}

const char* still_format_name(StillFormat format) {
  return format == StillFormat::jpeg ? "JPEG" : "PNG";
}

ShotOutcome take_screenshot(const char* path, const CaptureOptions& options) {
  const bool jpeg = names_jpeg(path);
  ShotOutcome outcome{ShotStatus::ok, jpeg ? StillFormat::jpeg : StillFormat::png, 0,
                      {0, 0, 0, 0}, 0, false, {}, nullptr};

  // One connection serves the screen's size and the grab; none for the
  // pattern asked for.
  XConnectionPtr conn = options.test_pattern ? nullptr : open_time_limited_connection();
  int32_t screen_width = kHeadlessWidth, screen_height = kHeadlessHeight, refresh = kRefreshHz;
  if (display_info_on(conn.get(), options.display_index, &screen_width, &screen_height,
                      &refresh) != 0) {
    outcome.status = ShotStatus::screen_refused;
    return outcome;
  }
  // The rectangle within the screen, the monitor or the window.
  const CaptureArea area = choose_capture_area(conn.get(), options, screen_width, screen_height);
  if (area.monitor_asked && !area.monitor_found) {
    outcome.status = ShotStatus::no_monitor;
    outcome.area = area;
    return outcome;
  }
  // A window asked for and not there is never replaced by the screen: its
  // picture is the test pattern, read from no server.
  const bool window_missing = area.window_asked && !area.window_found;
  ScreenRect rect = screenshot_rect(options, area.width, area.height);
  rect.x += area.x;
  rect.y += area.y;

  // One grab on the connection, encoded where it lies: in the shared-memory
  // segment or the server's image when the pixels need no conversion, else
  // in the grabber's own buffer, which also holds the pattern.
  Window root = 0;
  if (conn) {
    Display* display = conn->display();
    root = RootWindow(display, select_screen(display, options.display_index));
  }
  SourceSetup setup;
  setup.root = root;
  setup.window = area.window;
  setup.rect = {rect.x, rect.y, rect.width, rect.height};
  setup.cursor = options.cursor != 0;
  PictureSource source(window_missing ? nullptr : conn.get(), setup);
  PngWriteOptions png;
  png.level = options.png_level;
  // Compressed while the server writes the picture where that can be done,
  // else compressed once it is read.
  StillRequest request;
  request.width = rect.width;
  request.height = rect.height;
  request.jpeg = jpeg;
  request.quality = options.quality;
  request.png = png;
  GrabView view;
  CompressedStill compressed;
  const Overlap overlap = grab_and_compress(source, request, &view, &compressed);
  if (overlap == Overlap::not_grabbed) view = source.grab(0);
  outcome.area = area;
  if (area.window_asked) {
    outcome.window_method =
        window_method_name(window_missing ? WindowMethod::missing : source.window_method());
  }
  // The connection closes before the file is written; the picture stays
  // unless its file's bytes are made already.
  const bool compressed_already = overlap == Overlap::compressed;
  if (compressed_already) {
    source.release_connection_and_picture();
    view.pixels = nullptr;
  } else {
    source.release_connection();
  }
  conn.reset();
  if (!view.pixels && !compressed_already) {
    outcome.status = ShotStatus::no_memory;
    return outcome;
  }
  int rc;
  png.opaque = !view.has_alpha;
  if (compressed_already) {
    rc = jpeg ? write_jpeg_data(path, compressed.jpeg) : write_png_image_data(path, compressed.png, png);
  } else if (jpeg) {
    rc = write_jpeg(path, rect.width, rect.height, view.pixels, view.stride, 1, options.quality);
  } else {
    rc = write_png_internal(path, rect.width, rect.height, view.pixels, view.stride, 1, png);
  }
  if (rc != kStillOk) {
    outcome.status = ShotStatus::write_failed;
    outcome.write_code = rc;
    return outcome;
  }
  outcome.rect = rect;
  outcome.from_screen = view.from_screen;
  outcome.size_bytes = file_size_of(path);
  return outcome;
}

}  // namespace kavrix
