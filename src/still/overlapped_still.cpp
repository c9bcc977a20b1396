#include "still/overlapped_still.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace kavrix {

namespace {

// A JPEG's bands: its encoder takes rows one after another, so finer bands
// keep it waiting less; each costs one more request.
constexpr int kJpegBands = 8;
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
  GrabView view;
  RowsProgress progress;
  CompressedStill out;
  int rc = kPngBadArgument;
};

void* compress_arriving_rows(void* arg) {
  auto* job = static_cast<OverlapJob*>(arg);
  const StillRequest& r = job->request;
  const auto ready = [job](int32_t rows) { return job->progress.wait_for(rows); };
  job->rc = r.jpeg ? compress_jpeg(r.width, r.height, job->view.pixels, job->view.stride, 1,
                                   r.quality, ready, &job->out.jpeg)
                   : compress_png(r.width, r.height, job->view.pixels, job->view.stride, 1, r.png,
                                  ready, &job->out.png);
  return nullptr;
}

}  // namespace

Overlap grab_and_compress(PictureSource& source, const StillRequest& request, GrabView* view,
                          CompressedStill* out) {
  if ((!request.jpeg && request.png.level < 1) || !source.grabs_in_bands()) {
    return Overlap::not_grabbed;
  }
  if (int64_t{request.width} * request.height * 4 < kMinOverlapBytes) return Overlap::not_grabbed;
  const GrabView target = source.banded_view();
  if (!target.pixels) return Overlap::not_grabbed;
  std::unique_ptr<OverlapJob> job(new (std::nothrow) OverlapJob);
  if (!job) return Overlap::not_grabbed;
  job->request = request;
  job->request.png.opaque = !target.has_alpha;
  job->view = target;
  // A PNG's parts each wait for their rows: one band per part.
  const int bands =
      request.jpeg ? kJpegBands : png_deflate_parts(request.width, request.height, job->request.png);
  if (bands < 2) return Overlap::not_grabbed;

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
  if (job->rc != kPngOk) return Overlap::grabbed;
  *out = std::move(job->out);
  return Overlap::compressed;
}

}  // namespace kavrix
