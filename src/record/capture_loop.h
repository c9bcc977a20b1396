// The paced capture loop of a recording, and its pacing arithmetic.
#pragma once

#include <cstdint>
#include <functional>

#include "x11/x_connection.h"

namespace kavrix {

struct RecordingJob;
class MediaOutput;
class AudioFeed;

// What to do for the next picture, given the clock.
struct PaceStep {
  int64_t sleep_ms;  // > 0: early, sleep this long, then take the picture
  int64_t slot;      // the picture's slot on the time line: its pts, in 1/fps
  int64_t skipped;   // slots given up just before this one, for want of time
};

// The time line of `fps`: slot n (n = 0, 1, ...) is due at
// start + (n + 1) * 1000 / fps ms, rounded down, so the rounding never
// accumulates and the first picture comes one interval after the start of
// capture. Each picture takes the next slot; a loop found behind by up to the
// lag limit (three whole-ms intervals) catches up back to back. Found further
// behind, it gives up the slots it missed and takes the latest one that is
// due: the pts jumps, the file keeps the clock's length, and the next slot
// is due less than one interval later, so no burst follows.
//
// A time line that starts `setup_ms` before the loop's first step (the
// job's set-up: opening the encoders and the file) finds the loop that much
// behind at once; that lag is caught up too, on top of the limit, for as long
// as the loop does not fall further behind than it was (each step that finds
// it less behind lowers the allowance to that lag).
class FramePacer {
 public:
  FramePacer(int32_t fps, int64_t start_ms, int64_t setup_ms = 0);

  // Pacing and slot for the next picture, given the clock.
  PaceStep before_frame(int64_t now);
  // The picture has been taken: the next one takes the slot after it.
  void frame_taken();
  // Moves the time line `ms` later (a pause): the next slot is due that much
  // later, and no slot is given up for it.
  void delay(int64_t ms);

  int64_t next_slot() const { return next_slot_; }
  int64_t next_due_ms() const { return due_time(next_slot_); }
  int64_t interval_ms() const { return interval_ms_; }
  int64_t lag_limit_ms() const { return lag_limit_ms_; }

 private:
  int64_t due_time(int64_t slot) const { return start_ms_ + (slot + 1) * 1000 / fps_; }
  // The latest slot due at or before `now` (not before the start).
  int64_t latest_due_slot(int64_t now) const;

  int64_t fps_;
  int64_t interval_ms_;
  int64_t lag_limit_ms_;
  int64_t start_ms_;
  int64_t setup_allowance_ms_;
  int64_t next_slot_ = 0;
};

// The longest set-up that the time line takes in (and that the pacer then
// catches up): the start of capture is placed at most this long after the
// job's start.
constexpr int64_t kMaxSetupCatchUpMs = 500;

// Silent samples that must have been sent once the picture of slot `slot`
// (its pts) is in: the end of that slot on the video's time line, in
// 1/sample_rate s. After a jump of the pts the silence fills the skipped
// slots too.
int64_t audio_target_samples(int64_t slot, int32_t fps, int sample_rate = 44100);

// Sends silent frames of `frame_samples` each, calling send(pts), as long
// as the audio stays within the video: a frame goes out only when it ends,
// with `lead_samples` of priming that the file keeps before the first frame,
// at or before the target of `slot`. So the track never runs past the last
// picture, and ends less than one frame before it. `*audio_pts` advances per
// send.
template <typename Send>
void send_audio_due(int64_t* audio_pts, int64_t slot, int32_t fps, int frame_samples,
                    int64_t lead_samples, Send&& send, int sample_rate = 44100) {
  const int64_t target = audio_target_samples(slot, fps, sample_rate);
  if (frame_samples <= 0) return;
  while (*audio_pts + frame_samples + lead_samples <= target) {
    const int64_t pts = *audio_pts;
    *audio_pts += frame_samples;
    send(pts);
  }
}

// Called on the worker's thread after each picture has been sent, with the
// job and the picture's number; null outside tests, which use it to hold the
// worker back as an overloaded machine would.
extern void (*g_picture_sent_hook)(const RecordingJob& job, int64_t frame);

// Runs until the job's stop request: opens the worker's X connection into
// `display` (left open for the caller to close), starts the time line at the
// job's start (`start_ms`, the worker's first step: the set-up before is part
// of the recording, at most kMaxSetupCatchUpMs of it), and grabs, encodes and
// counts one picture per step of the pacer, with its slot as pts. `frames`
// counts the pictures, `dropped_frames` the slots given up, `timeline_frames`
// the slots up to the last picture's. A write failure of the output goes to
// the job's reports at once (publish_write_failure). `first_picture` (where
// set) is called once, right after the first picture was sent.
// With `sound` (captured sound) the track takes its samples instead of
// silence, on the same time line: the sound captured with the picture of a
// slot plays with it. Its frames go out kAudioLagMs behind the pictures, so
// that the sound server's latency has passed; before a pause and at the end
// the worker waits (at most kAudioFinishWaitMs) for the sound up to the
// last picture, which the track then ends with.
void run_capture_loop(RecordingJob& job, MediaOutput& output, XConnectionPtr& display,
                      const std::function<void()>& first_picture = {},
                      AudioFeed* sound = nullptr);

constexpr int64_t kAudioLagMs = 250;
constexpr int64_t kAudioFinishWaitMs = 500;

}  // namespace kavrix
