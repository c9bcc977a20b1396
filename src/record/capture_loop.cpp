#include "record/capture_loop.h"

#include <time.h>

#include <cerrno>

#include "x11/display_info.h"
#include "x11/frame_grab.h"
#include "record/job_table.h"
#include "record/media_output.h"
#include "common/monotonic_clock.h"

namespace kavrix {

FramePacer::FramePacer(int32_t fps, int64_t start_ms)
    : fps_(fps > 0 ? fps : 1),
      interval_ms_(1000 / fps_),
      lag_limit_ms_(3 * interval_ms_),
      base_ms_(start_ms),
      n_(1),
      next_due_ms_(due_time(1)) {}

PaceStep FramePacer::before_frame(int64_t now) {
  if (now < next_due_ms_) return {next_due_ms_ - now, false};
  if (now - next_due_ms_ > lag_limit_ms_) {
    // Too far behind to catch up: start a new time line here, without a burst.
    base_ms_ = now;
    n_ = 0;
    next_due_ms_ = now;
    return {0, true};
  }
  return {0, false};
}

void FramePacer::frame_taken() {
  ++n_;
  next_due_ms_ = due_time(n_);
}

int64_t audio_target_samples(int64_t frame, int32_t fps) {
  return (frame + 1) * 44100 / fps;
}

namespace {

void sleep_ms(int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void run_capture_loop(RecordingJob& job, MediaOutput& output, XConnectionPtr& display) {
  const CaptureOptions& options = job.options;
  display = XConnection::open();
  Window root = 0;
  if (display) {
    publish_x_socket(job, display->socket_fd());
    Display* d = display->display();
    root = RootWindow(d, select_screen(d, options.display_index));
  }
  // Composes into the output's pixel buffer where a picture cannot be read
  // where it lies; goes before the caller closes the connection.
  FrameGrabber grabber(display.get(), root,
                       {options.region_x, options.region_y, job.width, job.height},
                       output.pixels());

  const int64_t start = now_ms();
  job.start_ms.store(start);
  FramePacer pacer(options.fps, start);
  if (job.stop_requested.load()) return;

  int64_t audio_pts = 0;
  for (;;) {
    const PaceStep step = pacer.before_frame(now_ms());
    if (step.sleep_ms > 0) sleep_ms(step.sleep_ms);
    if (step.lag_event) job.dropped_frames.store(job.dropped_frames.load() + 1);

    const int64_t frame = job.frames.load();
    const GrabView view = grabber.grab(frame);
    output.encode_picture(frame, view.pixels, view.stride);
    if (view.from_screen) job.grabbed_screen.store(true);
    if (output.has_audio()) {
      send_audio_due(&audio_pts, frame, options.fps, output.audio_frame_samples(),
                     [&](int64_t pts) { output.encode_silence(pts); });
    }
    job.frames.store(frame + 1);
    job.timeline_frames.store(frame + 1);
    pacer.frame_taken();
    if (job.stop_requested.load()) break;
  }
}

}  // namespace kavrix
