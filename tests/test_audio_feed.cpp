// The captured sound's way onto the track's time line, against sources of
// the test's own whose clock runs fast or slow against the monotonic one, as
// a sound card's does: the resampler is steered so that the samples keep
// their capture times, with no jump, gap or change of pitch.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pulse_capture.h"
#include "record/audio_feed.h"
#include "support/audio_decode.h"

namespace {

using kavrix::CapturedSound;
using kavrix::kCaptureRate;

constexpr double kToneHz = 440;
constexpr int64_t kStartNs = 1000000000000LL;

// A 440 Hz tone captured by a card whose clock gives `1 + drift` times the
// nominal rate in monotonic time. The ring's clock is read off each chunk
// as the server's latency gives it: the chunk's true capture time, a little
// off (alternately +-0.5 ms).
class DriftingSource : public CapturedSound {
 public:
  explicit DriftingSource(double drift) : rate_(kCaptureRate * (1.0 + drift)) {}

  // Everything captured up to `now_ns`, in chunks of 20 ms.
  void capture_until(int64_t now_ns) {
    const auto due = static_cast<int64_t>(static_cast<double>(now_ns - kStartNs) * rate_ / 1e9);
    while (span_.written + 960 <= due) {
      const int64_t first = span_.written;
      for (int64_t k = first; k < first + 960; ++k) {
        const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * kToneHz * time_s(k)));
        samples_.push_back(v);
        samples_.push_back(v);
      }
      span_.anchor_index = first;
      span_.anchor_ns = kStartNs + static_cast<int64_t>(time_s(first) * 1e9) +
                        ((first / 960) % 2 ? 500000 : -500000);
      span_.written += 960;
      span_.timed = true;
    }
  }

  std::size_t source_count() const override { return 1; }
  Span span(std::size_t) const override { return span_; }
  std::size_t read(std::size_t, int64_t from, float* out, std::size_t frames) const override {
    if (from < span_.oldest || from >= span_.written) return 0;
    const auto n = std::min<std::size_t>(frames, static_cast<std::size_t>(span_.written - from));
    std::copy_n(samples_.begin() + from * 2, n * 2, out);
    return n;
  }
  std::string error() const override { return {}; }
  bool captured() const override { return span_.timed; }

 private:
  double time_s(int64_t k) const { return static_cast<double>(k) / rate_; }
  double rate_;
  Span span_;
  std::vector<float> samples_;
};

struct FedTrack {
  kavrix_test::DecodedSound sound;
  int64_t placements = 0;
};

// `seconds` of track at 48 kHz, in frames of 1024 sent 250 ms behind the
// capture, as the recording's worker sends them.
FedTrack feed(double drift, double seconds) {
  auto owned = std::make_unique<DriftingSource>(drift);
  DriftingSource* source = owned.get();
  kavrix::AudioFeed feed;
  EXPECT_TRUE(feed.start(std::move(owned), kCaptureRate));
  FedTrack run;
  run.sound.ok = true;
  run.sound.sample_rate = kCaptureRate;
  std::vector<float> frame(1024 * 2);
  for (int64_t p = 0; p < static_cast<int64_t>(seconds * kCaptureRate); p += 1024) {
    const int64_t from = kStartNs + p * 1000000000LL / kCaptureRate;
    source->capture_until(from + 1024 * 1000000000LL / kCaptureRate + 250000000LL);
    feed.fill(from, frame.data(), 1024);
    for (int i = 0; i < 1024; ++i) run.sound.samples.push_back(frame[i * 2]);
  }
  run.placements = feed.placements();
  return run;
}

TEST(AudioFeedDrift, SteersFastAndSlowCardsWithoutJumpsOrPitchChange) {
  for (const double drift : {0.0, 0.0005, -0.0005, 0.003, -0.003}) {
    SCOPED_TRACE(drift);
    const FedTrack run = feed(drift, 30);
    // Placed once, at the start; steered from then on.
    EXPECT_EQ(run.placements, 1);
    // Every tenth of a second holds the whole tone: no block dropped,
    // repeated or silenced.
    for (double t = 0.1; t < 29.8; t += 0.1) {
      const double a = kavrix_test::tone_amplitude(run.sound, kToneHz, t, 0.1);
      ASSERT_GT(a, 0.4) << "at " << t << " s";
    }
    // At its pitch once steered: the samples of a card 0.3 % fast, taken
    // as they come, play the tone at 438.7 Hz.
    EXPECT_GT(kavrix_test::tone_amplitude(run.sound, kToneHz, 20, 8), 0.45);
    if (std::fabs(drift) >= 0.003) {
      EXPECT_LT(kavrix_test::tone_amplitude(run.sound, kToneHz / (1 + drift), 20, 8), 0.05);
    }
  }
}

}  // namespace
