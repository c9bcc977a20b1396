// The paced capture loop of a recording, and its pacing arithmetic.
#pragma once

#include <cstdint>

#include "x11/x_connection.h"

namespace kavrix {

struct RecordingJob;
class MediaOutput;

// What to do when a frame is about to be taken at clock reading `now`.
struct PaceStep {
  int64_t sleep_ms;  // > 0: early, sleep this long, then take the frame
  bool lag_event;    // late by more than the lag limit: count one dropped frame
};

// Frame times on the exact time line of `fps`: the n-th frame after the time
// base (n = 1, 2, ...) is due at base + n * 1000 / fps ms, rounded down, so
// the rounding never accumulates. The base is the start of capture, and the
// present after each lag event (a frame found more than three whole-ms
// intervals late), whose frame is then taken at once as frame 0 of the new
// base. Lags up to the limit are caught up back to back.
class FramePacer {
 public:
  FramePacer(int32_t fps, int64_t start_ms);

  // Pacing for the next frame, given the clock.
  PaceStep before_frame(int64_t now);
  // The frame has been taken: the next one is due one step further on.
  void frame_taken();

  int64_t next_due_ms() const { return next_due_ms_; }
  int64_t interval_ms() const { return interval_ms_; }
  int64_t lag_limit_ms() const { return lag_limit_ms_; }

 private:
  int64_t due_time(int64_t n) const { return base_ms_ + n * 1000 / fps_; }

  int64_t fps_;
  int64_t interval_ms_;
  int64_t lag_limit_ms_;
  int64_t base_ms_;
  int64_t n_;  // index of the next frame, counted from the base
  int64_t next_due_ms_;
};

// Silent samples that must have been sent once video frame `frame` (from 0)
// is in: the end of that frame on the video's time line, in 1/44100 s.
int64_t audio_target_samples(int64_t frame, int32_t fps);

// Sends silent frames of `frame_samples` each, calling send(pts), until
// `*audio_pts` reaches the target of `frame`; `*audio_pts` advances per send.
template <typename Send>
void send_audio_due(int64_t* audio_pts, int64_t frame, int32_t fps, int frame_samples,
                    Send&& send) {
  const int64_t target = audio_target_samples(frame, fps);
  if (frame_samples <= 0) return;
  while (*audio_pts < target) {
    const int64_t pts = *audio_pts;
    *audio_pts += frame_samples;
    send(pts);
  }
}

// Runs until the job's stop request: opens the worker's X connection into
// `display` (left open for the caller to close), marks the start of capture,
// and grabs, encodes and counts one frame per step of the pacer.
void run_capture_loop(RecordingJob& job, MediaOutput& output, XConnectionPtr& display);

}  // namespace kavrix
