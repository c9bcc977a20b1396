#include "still/screenshot.h"

#include "x11/display_info.h"
#include "common/file_size.h"
#include "x11/frame_grab.h"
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

ShotOutcome take_screenshot(const char* path, const CaptureOptions& options) {
  ShotOutcome outcome{ShotStatus::ok, 0, {0, 0, 0, 0}, 0, false};

  // One connection serves the screen's size and the grab; none for the
  // pattern asked for.
  XConnectionPtr conn = options.test_pattern ? nullptr : open_display();
  int32_t screen_width = kHeadlessWidth, screen_height = kHeadlessHeight, refresh = kRefreshHz;
  if (display_info_on(conn.get(), options.display_index, &screen_width, &screen_height,
                      &refresh) != 0) {
    outcome.status = ShotStatus::screen_refused;
    return outcome;
  }
  const ScreenRect rect = screenshot_rect(options, screen_width, screen_height);

  // One grab on the connection, encoded where it lies: in the shared-memory
  // segment or the server's image when the pixels need no conversion, else
  // in the grabber's own buffer, which also holds the pattern.
  Window root = 0;
  if (conn) {
    Display* display = conn->display();
    root = RootWindow(display, select_screen(display, options.display_index));
  }
  FrameGrabber grabber(conn.get(), root, {rect.x, rect.y, rect.width, rect.height});
  const GrabView view = grabber.grab(0);
  // The connection closes before the file is written; the picture stays.
  grabber.release_connection();
  conn.reset();
  if (!view.pixels) {
    outcome.status = ShotStatus::no_memory;
    return outcome;
  }
  PngWriteOptions png;
  png.opaque = !view.has_alpha;
  const int rc = write_png_internal(path, rect.width, rect.height, view.pixels, view.stride, 1, png);
  if (rc != kPngOk) {
    outcome.status = ShotStatus::png_failed;
    outcome.png_code = rc;
    return outcome;
  }
  outcome.rect = rect;
  outcome.from_screen = view.from_screen;
  outcome.size_bytes = file_size_of(path);
  return outcome;
}

}  // namespace kavrix
