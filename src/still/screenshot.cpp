#include "still/screenshot.h"

#include <cstdlib>
#include <memory>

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

  // One connection serves the screen's size and the grab.
  XConnectionPtr conn = open_display();
  int32_t screen_width = kHeadlessWidth, screen_height = kHeadlessHeight, refresh = kRefreshHz;
  if (display_info_on(conn.get(), options.display_index, &screen_width, &screen_height,
                      &refresh) != 0) {
    outcome.status = ShotStatus::screen_refused;
    return outcome;
  }
  const ScreenRect rect = screenshot_rect(options, screen_width, screen_height);

  // The server's image is encoded where it lies; only the pattern needs a
  // buffer of its own.
  XImagePtr image;
  if (conn) {
    Display* display = conn->display();
    const Window root = RootWindow(display, select_screen(display, options.display_index));
    image = grab_image(conn.get(), root, rect.x, rect.y, rect.width, rect.height);
  }
  conn.reset();

  const bool from_screen = static_cast<bool>(image);
  PngWriteOptions png;
  int rc;
  if (image) {
    png.opaque = !grab_has_alpha(GrabResult{true, image->depth});
    rc = write_png_internal(path, rect.width, rect.height,
                            reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line,
                            1, png);
    image.reset();
  } else {
    const std::size_t bytes = static_cast<std::size_t>(rect.width) * rect.height * 4;
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
        static_cast<uint8_t*>(std::malloc(bytes)), &std::free);
    if (!buffer) {
      outcome.status = ShotStatus::no_memory;
      return outcome;
    }
    generate_pattern_frame(buffer.get(), rect.width, rect.height, 0);
    rc = write_png_internal(path, rect.width, rect.height, buffer.get(), rect.width * 4, 1, png);
  }
  if (rc != kPngOk) {
    outcome.status = ShotStatus::png_failed;
    outcome.png_code = rc;
    return outcome;
  }
  outcome.rect = rect;
  outcome.from_screen = from_screen;
  outcome.size_bytes = file_size_of(path);
  return outcome;
}

}  // namespace kavrix
