#include "still/overlapped_still.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace kavrix {

namespace {

// The bands of a JPEG or a stored PNG. The JPEG encoder takes rows one
// after another, so finer bands keep it waiting less; each costs one more
// request.
constexpr int kSerialBands = 8;
// Below this many bytes of pixels a picture is read at once.
constexpr int64_t kMinOverlapBytes = 1 << 20;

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
  StillRequest request;
  int bands = 0;
  GrabView view;
  RowsProgress progress;
  CompressedStill out;
  int rc = kStillBadArgument;
};

#ifdef MADV_POPULATE_WRITE
// Maps the pages of rows [first, end) of the picture for writing; whole
// pages only, those that the rows alone cover.
void populate_rows(const GrabView& view, int64_t first, int64_t end) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(view.pixels + first * view.stride);
  const uintptr_t to = reinterpret_cast<uintptr_t>(view.pixels + end * view.stride);
  const uintptr_t start = (from + page - 1) & ~(page - 1), stop = to & ~(page - 1);
  if (stop > start) (void)madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
}
#endif

// The band that ends at row `end` of `height` rows in `bands`, or -1.
int band_ending_at(int32_t end, int32_t height, int bands) {
  for (int b = 0; b < bands; ++b) {
    if (static_cast<int64_t>(height) * (b + 1) / bands == end) return b;
  }
  return -1;
}

bool stored_png(const StillRequest& r) { return !r.jpeg && r.png.level < 1; }

void* compress_arriving_rows(void* arg) {
  auto* job = static_cast<OverlapJob*>(arg);
  const StillRequest& r = job->request;
  if (stored_png(r)) {
    // Written once the picture is in, whole; meanwhile only its pages.
#ifdef MADV_POPULATE_WRITE
    populate_rows(job->view, r.height / job->bands, r.height);
#endif
    job->rc = kStillOk;
    return nullptr;
  }
  const auto ready = [job](int32_t rows) {
    // A PNG part asks once, for the end of its band, before the server has
    // come to it: it maps the band's pages in meanwhile, which the server
    // would otherwise take one by one as it writes, on its one thread.
    // Nothing in them changes.
    // The JPEG encoder, on its one thread, does the same for every band
    // after the first when it first asks.
#ifdef MADV_POPULATE_WRITE
    const StillRequest& req = job->request;
    if (!req.jpeg) {
      const int b = band_ending_at(rows, req.height, job->bands);
      if (b >= 0) {
        const int64_t first = static_cast<int64_t>(req.height) * b / job->bands;
        populate_rows(job->view, first, rows);
      }
    } else if (rows == 1) {
      populate_rows(job->view, req.height / job->bands, req.height);
    }
#endif
    return job->progress.wait_for(rows);
  };
  job->rc = r.jpeg ? compress_jpeg(r.width, r.height, job->view.pixels, job->view.stride, 1,
                                   r.quality, ready, &job->out.jpeg)
                   : compress_png(r.width, r.height, job->view.pixels, job->view.stride, 1, r.png,
                                  ready, &job->out.png);
  return nullptr;
}

}  // namespace

Overlap grab_and_compress(PictureSource& source, const StillRequest& request, GrabView* view,
                          CompressedStill* out) {
  if (!source.grabs_in_bands()) return Overlap::not_grabbed;
  if (int64_t{request.width} * request.height * 4 < kMinOverlapBytes) return Overlap::not_grabbed;
  const GrabView target = source.banded_view();
  if (!target.pixels) return Overlap::not_grabbed;
  std::unique_ptr<OverlapJob> job(new (std::nothrow) OverlapJob);
  if (!job) return Overlap::not_grabbed;
  job->request = request;
  job->request.png.opaque = !target.has_alpha;
  job->view = target;
  // A PNG's parts each wait for their rows: one band per part.
  const int bands = request.jpeg || stored_png(request)
                        ? kSerialBands
                        : png_deflate_parts(request.width, request.height, job->request.png);
  if (bands < 2) return Overlap::not_grabbed;
  job->bands = bands;

  // The compressing thread takes none of the host's signals.
  pthread_t thread;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(&thread, nullptr, &compress_arriving_rows, job.get()) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return Overlap::not_grabbed;

  const bool grabbed = source.grab_in_bands(bands, [&](int rows) { job->progress.arrived(rows); });
  if (!grabbed) job->progress.abandon();
  pthread_join(thread, nullptr);
  if (!grabbed) return Overlap::not_grabbed;
  *view = target;
  if (job->rc != kStillOk || stored_png(request)) return Overlap::grabbed;
  *out = std::move(job->out);
  return Overlap::compressed;
}

}  // namespace kavrix
