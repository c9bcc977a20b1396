// The captured sound of a recording, as its sound track takes it: the
// samples of each source that belong to a span of the capture clock,
// resampled to the encoder's rate and mixed. The sound card's clock drifts
// against the monotonic one; each source's resampler is nudged
// continuously (swr_set_compensation) to keep its samples at their capture
// times, so no block is dropped or repeated. Used by the worker's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/pulse_capture.h"
#include "common/capture_options.h"
#include "record/ffmpeg_compat.h"

struct SwrContext;

namespace kavrix {

// The sound server's names of the sources that `options` asks for: none
// for "silent" and "none".
std::vector<std::string> audio_sources_for(const CaptureOptions& options);

// A source further than this from its place on the capture clock is moved
// there at once (after a pause, a hole, a late start); nearer, its resampler
// is steered.
constexpr int64_t kAudioResyncNs = 40000000;
// The most that steering changes the rate by.
constexpr double kAudioMaxCompensation = 0.01;

class AudioFeed {
 public:
  AudioFeed();
  ~AudioFeed();
  AudioFeed(const AudioFeed&) = delete;
  AudioFeed& operator=(const AudioFeed&) = delete;

  // Starts capturing `sources` (see PulseCapture::start) for a track at
  // `rate` Hz. False when nothing could be started (error() says why).
  bool start(const std::vector<std::string>& sources, int rate);
  // The same for samples captured elsewhere.
  bool start(std::unique_ptr<CapturedSound> capture, int rate);
  void stop();

  // Writes `frames` interleaved float stereo frames into `out`: the sound
  // captured from `from_ns` on (monotonic ns), silence where none came.
  // Successive calls for adjoining spans read on without a seam.
  void fill(int64_t from_ns, float* out, int frames);
  // Whether every source that still delivers has samples up to `until_ns`.
  bool has_until(int64_t until_ns) const;

  std::string error() const { return !error_.empty() || !capture_ ? error_ : capture_->error(); }
  bool captured() const { return capture_ && capture_->captured(); }
  // How often a source was moved to its place at once rather than steered
  // (its first placement included).
  int64_t placements() const { return placements_; }

 private:
  struct Reader;
  void fill_source(std::size_t i, int64_t from_ns, float* out, int frames);

  std::unique_ptr<CapturedSound> capture_;
  int64_t placements_ = 0;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<float> mix_;
  int rate_ = kCaptureRate;
  std::string error_;
};

}  // namespace kavrix
