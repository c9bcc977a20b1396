#include "still/screenshot.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "x11/display_info.h"
#include "common/file_size.h"
#include "x11/frame_grab.h"
#include "still/jpeg_writer.h"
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

namespace {

// Rows of a picture that one thread reads in while others wait for them.
class RowsProgress {
 public:
  void arrived(int32_t rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_ = rows;
    changed_.notify_all();
  }
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }
  // False once abandoned.
  bool wait_for(int32_t rows) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || rows_ >= rows; });
    return !abandoned_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t rows_ = 0;
  bool abandoned_ = false;
};

struct OverlapJob {
  GrabView view;
  int32_t width = 0, height = 0;
  PngWriteOptions png;
  RowsProgress progress;
  PngImageData out;
  int rc = kPngBadArgument;
};

void* compress_arriving_rows(void* arg) {
  auto* job = static_cast<OverlapJob*>(arg);
  job->rc = compress_png(job->width, job->height, job->view.pixels, job->view.stride, 1, job->png,
                         [job](int32_t rows) { return job->progress.wait_for(rows); }, &job->out);
  return nullptr;
}

enum class Overlap { not_grabbed, grabbed, compressed };

// A compressed PNG's grab and compression at once: the server writes the
// picture into shared memory in bands, one per part of the compression, and
// each part starts as soon as its band is in. On `compressed` the picture is
// in `view` and its image data in `out`; on `grabbed` only the picture is
// (the compression ran out of memory); on `not_grabbed` nothing was read,
// and a plain grab has to.
Overlap grab_and_compress(PictureSource& source, int32_t width, int32_t height,
                          PngWriteOptions png, GrabView* view, PngImageData* out) {
  if (png.level < 1 || !source.grabs_in_bands()) return Overlap::not_grabbed;
  const GrabView target = source.banded_view();
  png.opaque = !target.has_alpha;
  const int parts = png_deflate_parts(width, height, png);
  if (parts < 2 || !target.pixels) return Overlap::not_grabbed;  // nothing to overlap

  std::unique_ptr<OverlapJob> job(new (std::nothrow) OverlapJob);
  if (!job) return Overlap::not_grabbed;
  job->view = target;
  job->width = width;
  job->height = height;
  job->png = png;
  // The compressing thread takes none of the host's signals.
  pthread_t thread;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(&thread, nullptr, &compress_arriving_rows, job.get()) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return Overlap::not_grabbed;

  const bool grabbed =
      source.grab_in_bands(parts, [&](int rows) { job->progress.arrived(rows); });
  if (!grabbed) job->progress.abandon();
  pthread_join(thread, nullptr);
  if (!grabbed) return Overlap::not_grabbed;
  *view = target;
  if (job->rc != kPngOk) return Overlap::grabbed;
  *out = std::move(job->out);
  return Overlap::compressed;
}

}  // namespace

ShotOutcome take_screenshot(const char* path, const CaptureOptions& options) {
  ShotOutcome outcome{ShotStatus::ok, 0, {0, 0, 0, 0}, 0, false, {}, nullptr};

  // One connection serves the screen's size and the grab; none for the
  // pattern asked for.
  XConnectionPtr conn = options.test_pattern ? nullptr : open_display();
  int32_t screen_width = kHeadlessWidth, screen_height = kHeadlessHeight, refresh = kRefreshHz;
  if (display_info_on(conn.get(), options.display_index, &screen_width, &screen_height,
                      &refresh) != 0) {
    outcome.status = ShotStatus::screen_refused;
    return outcome;
  }
  // The rectangle within the screen, the monitor or the window.
  const CaptureArea area = choose_capture_area(conn.get(), options, screen_width, screen_height);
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
  PictureSource source(conn.get(), setup);
  const bool jpeg = names_jpeg(path);
  PngWriteOptions png;
  png.level = options.png_level;
  GrabView view;
  PngImageData compressed;
  Overlap overlap = Overlap::not_grabbed;
  if (!jpeg) {
    overlap = grab_and_compress(source, rect.width, rect.height, png, &view, &compressed);
  }
  if (overlap == Overlap::not_grabbed) view = source.grab(0);
  outcome.area = area;
  if (area.window) outcome.window_method = window_method_name(source.window_method());
  // The connection closes before the file is written; the picture stays.
  source.release_connection();
  conn.reset();
  if (!view.pixels) {
    outcome.status = ShotStatus::no_memory;
    return outcome;
  }
  int rc;
  png.opaque = !view.has_alpha;
  if (jpeg) {
    rc = write_jpeg(path, rect.width, rect.height, view.pixels, view.stride, 1, options.quality);
  } else if (overlap == Overlap::compressed) {
    rc = write_png_image_data(path, compressed, png);
  } else {
    rc = write_png_internal(path, rect.width, rect.height, view.pixels, view.stride, 1, png);
  }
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
