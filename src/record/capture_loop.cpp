#include "record/capture_loop.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "record/audio_feed.h"
#include "record/frame_times.h"
#include "record/job_table.h"
#include "record/media_output.h"
#include "record/recording_source.h"
#include "common/monotonic_clock.h"

namespace kavrix {

void (*g_picture_sent_hook)(const RecordingJob& job, int64_t frame) = nullptr;

FramePacer::FramePacer(int32_t fps, int64_t start_ms, int64_t setup_ms)
    : fps_(fps > 0 ? fps : 1),
      interval_ms_(1000 / fps_),
      lag_limit_ms_(3 * interval_ms_),
      start_ms_(start_ms),
      setup_allowance_ms_(setup_ms > 0 ? setup_ms : 0) {}

int64_t FramePacer::latest_due_slot(int64_t now) const {
  // floor((n + 1) * 1000 / fps) <= now - start  <=>  (n + 1) * 1000 < (now - start + 1) * fps
  const int64_t elapsed = now - start_ms_;
  if (elapsed < 0) return 0;
  const int64_t slots_due = ((elapsed + 1) * fps_ - 1) / 1000;
  return slots_due > 0 ? slots_due - 1 : 0;
}

PaceStep FramePacer::before_frame(int64_t now) {
  const int64_t due = due_time(next_slot_);
  if (now < due) {
    setup_allowance_ms_ = 0;  // caught up
    return {due - now, next_slot_, 0};
  }
  const int64_t lag = now - due;
  if (lag < setup_allowance_ms_) setup_allowance_ms_ = lag;
  if (lag > lag_limit_ms_ + setup_allowance_ms_) {
    // Too far behind to catch up: leave the missed slots empty and take the
    // one that is due now.
    const int64_t slot = latest_due_slot(now);
    const int64_t skipped = slot - next_slot_;
    next_slot_ = slot;
    setup_allowance_ms_ = 0;
    return {0, slot, skipped};
  }
  return {0, next_slot_, 0};
}

void FramePacer::frame_taken() { ++next_slot_; }

void FramePacer::delay(int64_t ms) { start_ms_ += ms; }

int64_t audio_target_samples(int64_t slot, int32_t fps, int sample_rate) {
  return (slot + 1) * sample_rate / fps;
}

namespace {

void sleep_ms(int64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The captured sound of a job, frame by frame on the file's time line.
// Sample p of the track (its pts) plays at (p + lead) / rate on the file's
// time line; the picture shown then was captured one interval after the
// slot began (at the slot's due time), and so was the sound that goes with
// it. Pauses move the time line: each stretch of samples keeps the delay of
// the pictures around it.
class CapturedTrack {
 public:
  CapturedTrack(AudioFeed& feed, MediaOutput& output, int32_t fps, int64_t start_ms)
      : feed_(feed),
        output_(output),
        fps_(fps),
        rate_(output.audio_encoder()->sample_rate),
        lead_(output.audio_lead_samples()),
        start_ns_(start_ms * 1000000 + 1000000000LL / std::max(fps, 1)),
        samples_(static_cast<std::size_t>(output.audio_frame_samples()) * 2) {
    stretches_.push_back({INT64_MIN, 0});
  }

  // The time line is `delay_ms` later from slot `slot` on.
  void delay_from(int64_t slot, int64_t delay_ms) {
    const int64_t first = slot * rate_ / fps_ - lead_;
    stretches_.push_back({first, delay_ms * 1000000});
  }

  // Sends the frames due once the picture of `slot` is in, holding back
  // kAudioLagMs of them.
  void send_due(int64_t slot) {
    send_audio_due(&pts_, slot, fps_, output_.audio_frame_samples(),
                   lead_ + kAudioLagMs * rate_ / 1000, [&](int64_t p) { send(p); }, rate_);
  }

  // Sends every frame up to the end of `slot`, once the sound up to there
  // has come (or kAudioFinishWaitMs has passed).
  void finish(int64_t slot) {
    if (slot < 0) return;
    const int64_t end = audio_target_samples(slot, fps_, rate_) - lead_;
    const int64_t deadline = now_ms() + kAudioFinishWaitMs;
    while (!feed_.has_until(capture_ns(end)) && now_ms() < deadline) sleep_a_little();
    send_audio_due(&pts_, slot, fps_, output_.audio_frame_samples(), lead_,
                   [&](int64_t p) { send(p); }, rate_);
  }

 private:
  struct Stretch {
    int64_t first;     // its first sample
    int64_t delay_ns;  // the time line's delay there
  };

  int64_t capture_ns(int64_t p) const {
    int64_t delay = 0;
    for (const Stretch& s : stretches_) {
      if (s.first <= p) delay = s.delay_ns;
    }
    return start_ns_ + delay + (p + lead_) * 1000000000LL / rate_;
  }

  void send(int64_t p) {
    const int n = output_.audio_frame_samples();
    // Split where a pause moved the time line.
    int done = 0;
    while (done < n) {
      int piece = n - done;
      for (const Stretch& s : stretches_) {
        if (s.first > p + done && s.first < p + done + piece) {
          piece = static_cast<int>(s.first - (p + done));
        }
      }
      feed_.fill(capture_ns(p + done), samples_.data() + static_cast<std::size_t>(done) * 2, piece);
      done += piece;
    }
    output_.encode_samples(p, samples_.data());
  }

  static void sleep_a_little() {
    timespec t{0, 5000000L};
    (void)nanosleep(&t, nullptr);
  }

  AudioFeed& feed_;
  MediaOutput& output_;
  int64_t fps_;
  int64_t rate_;
  int64_t lead_;
  int64_t start_ns_;
  int64_t pts_ = 0;
  std::vector<Stretch> stretches_;
  std::vector<float> samples_;
};

}  // namespace

void run_capture_loop(RecordingJob& job, MediaOutput& output, XConnectionPtr& display,
                      const std::function<void()>& first_picture, AudioFeed* sound) {
  const CaptureOptions& options = job.options;
  // Goes before the caller closes the connection.
  RecordingSource source(job, output, display);

  // The time line starts with the job, not after the set-up: the host counts
  // from its start call, and the set-up differs by codec (libvpx's VP9
  // encoder takes 50 to 100 ms to open at 1920x1080, libx264 10 to 25 ms).
  // Started here, a recording stopped 3 s after its start lost those slots
  // and lasted 2.90 s as WebM but 3.00 s as MP4. Those pictures are caught
  // up back to back; a set-up past kMaxSetupCatchUpMs (a slow X server) is
  // left out.
  const int64_t now = now_ms();
  const int64_t start = source.aligned_start(
      std::max(job.start_ms.load(), now - kMaxSetupCatchUpMs), options.fps);
  job.start_ms.store(start);
  FramePacer pacer(options.fps, start, now - start);
  if (job.stop_requested.load()) return;

  int64_t audio_pts = 0;
  std::unique_ptr<CapturedTrack> track;
  if (sound && output.has_audio()) {
    track = std::make_unique<CapturedTrack>(*sound, output, options.fps, start);
  }
  int64_t delayed_ms = 0;   // the pauses that the time line has been moved by
  int64_t encoded = 0;      // pictures encoded (a variable rate leaves some slots out)
  FrameTimesLog frame_times;
  for (;;) {
    // A paused job sleeps here until it is resumed or stopped; its time line
    // then goes on from the picture before the pause.
    bool waited = false;
    const int64_t paused_ms = wait_out_pause(job, [&](bool paused) {
      waited = true;
      // The sound up to the last picture goes in before the pause.
      if (paused && track) track->finish(job.timeline_frames.load() - 1);
      source.set_paused(paused);
    });
    if (waited && job.stop_requested.load()) break;
    if (paused_ms != delayed_ms) {
      pacer.delay(paused_ms - delayed_ms);
      delayed_ms = paused_ms;
      if (track) track->delay_from(pacer.next_slot(), delayed_ms);
    }
    const PaceStep step = pacer.before_frame(now_ms());
    if (step.sleep_ms > 0) {
      sleep_ms(step.sleep_ms);
      if (job_paused(job)) continue;  // paused meanwhile: its slot comes after the pause
    }
    if (step.skipped > 0) job.dropped_frames.store(job.dropped_frames.load() + step.skipped);

    // The picture's place on the time line, and its number among the
    // pictures (which the test pattern shows).
    const int64_t pts = step.slot;
    const int64_t frame = job.frames.load();
    RecordingSource::Taken taken;
    if (!source.send(frame, pts, pacer.next_due_ms(), &taken)) break;  // stopped
    if (frame == 0) {
      if (first_picture) first_picture();
      // Made with the first picture, when the video takes its name too.
      if (options.frame_times && job.output_path[0]) {
        (void)frame_times.open(frame_times_path(job.output_path));
      }
    }
    if (taken.sent && frame_times.is_open()) {
      FrameTime t;
      t.frame = encoded;
      t.slot = pts;
      t.fps = options.fps;
      t.monotonic_ns = taken.captured_ns;
      t.realtime_ns = realtime_of(taken.captured_ns);
      t.repeat = taken.repeat;
      t.dropped_before = step.skipped;
      (void)frame_times.write(t);
    }
    if (taken.sent) ++encoded;
    if (taken.from_screen) {
      job.grabbed_screen.store(true);
    } else {
      job.pattern_frames.store(job.pattern_frames.load() + 1);
    }
    if (track) {
      track->send_due(pts);
    } else if (output.has_audio()) {
      send_audio_due(&audio_pts, pts, options.fps, output.audio_frame_samples(),
                     output.audio_lead_samples(),
                     [&](int64_t audio) { output.encode_silence(audio); },
                     output.audio_encoder()->sample_rate);
    }
    // A refused write ends the encoding (the output takes nothing more) and
    // shows in the reports now, not only once the recording is stopped.
    if (const char* failure = output.write_error()) publish_write_failure(job, failure);
    job.frames.store(frame + 1);
    job.timeline_frames.store(pts + 1);
    if (g_picture_sent_hook) g_picture_sent_hook(job, frame);
    pacer.frame_taken();
    if (job.stop_requested.load()) break;
  }
  // The sound ends with the last picture.
  if (track && output.write_error() == nullptr) track->finish(job.timeline_frames.load() - 1);
}

}  // namespace kavrix
