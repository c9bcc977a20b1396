#include "record/audio_feed.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace kavrix {

namespace {

struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// Frames taken from a ring in one go.
constexpr int kReadChunk = 960;

}  // namespace

std::vector<std::string> audio_sources_for(const CaptureOptions& options) {
  switch (options.audio_mode) {
    case AUDIO_SYSTEM:
      return {"@DEFAULT_MONITOR@"};
    case AUDIO_MIC:
      return {"@DEFAULT_SOURCE@"};
    case AUDIO_BOTH:
      return {"@DEFAULT_MONITOR@", "@DEFAULT_SOURCE@"};
    case AUDIO_NAMED:
      return {options.audio_source};
    default:
      return {};
  }
}

struct AudioFeed::Reader {
  SwrPtr swr;
  int64_t read_index = -1;  // the next frame of the ring to resample; -1: not placed yet
  std::vector<float> pending;  // resampled frames not handed out yet, interleaved
  int compensation = 0;
};

AudioFeed::AudioFeed() = default;
AudioFeed::~AudioFeed() { stop(); }

bool AudioFeed::start(const std::vector<std::string>& sources, int rate) {
  auto pulse = std::make_unique<PulseCapture>();
  const bool started = pulse->start(sources);
  // Silence where the server is missing: the capture says why.
  return start(std::move(pulse), rate) && started;
}

bool AudioFeed::start(std::unique_ptr<CapturedSound> capture, int rate) {
  rate_ = rate;
  capture_ = std::move(capture);
  readers_.clear();
  for (std::size_t i = 0; i < capture_->source_count(); ++i) {
    auto reader = std::make_unique<Reader>();
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, rate, &stereo, AV_SAMPLE_FMT_FLT,
                            kCaptureRate, 0, nullptr) < 0 ||
        !swr) {
      error_ = "the sound's resampler could not be made";
      readers_.clear();
      return false;
    }
    reader->swr.reset(swr);
    // Resampling even at equal rates, so that the compensation can steer it.
    (void)av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
    if (swr_init(swr) < 0) {
      error_ = "the sound's resampler could not be set up";
      readers_.clear();
      return false;
    }
    readers_.push_back(std::move(reader));
  }
  return true;
}

void AudioFeed::stop() {
  if (capture_) capture_->stop();
}

bool AudioFeed::has_until(int64_t until_ns) const {
  if (!capture_) return true;
  for (std::size_t i = 0; i < capture_->source_count(); ++i) {
    const CapturedSound::Span s = capture_->span(i);
    if (s.ended) continue;
    if (!s.timed) return false;
    const int64_t end_ns = s.anchor_ns + (s.written - s.anchor_index) * 1000000000LL / kCaptureRate;
    if (end_ns < until_ns) return false;
  }
  return true;
}

void AudioFeed::fill(int64_t from_ns, float* out, int frames) {
  std::fill(out, out + static_cast<std::size_t>(frames) * kCaptureChannels, 0.0f);
  if (!capture_ || frames <= 0 || readers_.size() != capture_->source_count()) return;
  mix_.resize(static_cast<std::size_t>(frames) * kCaptureChannels);
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    fill_source(i, from_ns, mix_.data(), frames);
    for (std::size_t k = 0; k < mix_.size(); ++k) out[k] += mix_[k];
  }
  if (readers_.size() > 1) {
    for (std::size_t k = 0; k < mix_.size(); ++k) out[k] = std::clamp(out[k], -1.0f, 1.0f);
  }
}

void AudioFeed::fill_source(std::size_t i, int64_t from_ns, float* out, int frames) {
  Reader& r = *readers_[i];
  const CapturedSound::Span s = capture_->span(i);
  if (!s.timed) return;  // nothing came yet: silence
  auto time_of = [&](double index) {
    return static_cast<double>(s.anchor_ns) +
           (index - static_cast<double>(s.anchor_index)) * 1e9 / kCaptureRate;
  };
  auto index_at = [&](int64_t ns) {
    return s.anchor_index + static_cast<int64_t>(std::floor(
                                static_cast<double>(ns - s.anchor_ns) * kCaptureRate / 1e9));
  };
  // The capture time of the next frame this source hands out: what the
  // resampler holds and what it gave out already come before the ring's
  // read position.
  double held = static_cast<double>(r.pending.size() / kCaptureChannels);
  if (r.read_index >= 0) held += static_cast<double>(swr_get_delay(r.swr.get(), rate_));
  const double position_ns =
      r.read_index >= 0 ? time_of(static_cast<double>(r.read_index)) - held * 1e9 / rate_ : 0.0;
  const double error_ns = position_ns - static_cast<double>(from_ns);
  if (r.read_index < 0 || std::fabs(error_ns) > static_cast<double>(kAudioResyncNs) ||
      r.read_index < s.oldest) {
    // Placed anew: the frame captured at from_ns comes next. Sound from
    // before the ring's oldest frame is gone: silence until there.
    ++placements_;
    r.pending.clear();
    (void)swr_init(r.swr.get());
    r.compensation = 0;
    int64_t at = index_at(from_ns);
    if (at < s.oldest) {
      // The whole gap, so that the frames after it keep their times.
      const int64_t gap = std::min<int64_t>((s.oldest - at) * rate_ / kCaptureRate,
                                            static_cast<int64_t>(rate_) * kCaptureRingSeconds);
      r.pending.assign(static_cast<std::size_t>(gap) * kCaptureChannels, 0.0f);
      at = s.oldest;
    }
    r.read_index = at;
  } else {
    // Steers the rate so that the error is gone in about a second: a
    // source ahead of its time (error > 0) is stretched, one behind it
    // squeezed.
    const int limit = static_cast<int>(rate_ * kAudioMaxCompensation);
    const int delta =
        std::clamp(static_cast<int>(std::lround(error_ns * rate_ / 1e9)), -limit, limit);
    if (delta != r.compensation &&
        swr_set_compensation(r.swr.get(), delta, rate_) >= 0) {
      r.compensation = delta;
    }
  }
  float input[kReadChunk * kCaptureChannels];
  std::vector<float> converted;
  while (r.pending.size() < static_cast<std::size_t>(frames) * kCaptureChannels) {
    if (r.read_index >= s.written) break;  // not captured yet
    const std::size_t got = capture_->read(i, r.read_index, input, kReadChunk);
    if (got == 0) break;
    r.read_index += static_cast<int64_t>(got);
    const int room = swr_get_out_samples(r.swr.get(), static_cast<int>(got));
    if (room <= 0) continue;
    converted.resize(static_cast<std::size_t>(room) * kCaptureChannels);
    uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(converted.data())};
    const uint8_t* in_planes[1] = {reinterpret_cast<const uint8_t*>(input)};
    const int made = swr_convert(r.swr.get(), out_planes, room, in_planes, static_cast<int>(got));
    if (made > 0) {
      r.pending.insert(r.pending.end(), converted.begin(),
                       converted.begin() + static_cast<std::ptrdiff_t>(made) * kCaptureChannels);
    }
  }
  const std::size_t take =
      std::min(r.pending.size(), static_cast<std::size_t>(frames) * kCaptureChannels);
  std::copy(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(take), out);
  r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace kavrix
