// Sound from a PulseAudio server (or PipeWire's PulseAudio service): one
// record stream per source, on a threaded main loop of its own. The samples
// of each source go into a small ring, with the CLOCK_MONOTONIC time of
// their capture, for the recording's worker to take at its own pace; it
// never waits for the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavrix {

// What every source is recorded as: interleaved float stereo at 48 kHz.
constexpr int kCaptureRate = 48000;
constexpr int kCaptureChannels = 2;
// The seconds of sound each source's ring keeps.
constexpr int kCaptureRingSeconds = 4;
// How long the server has to answer and open every stream.
constexpr int64_t kSoundConnectTimeoutMs = 2000;

// The samples of a few sources as they were captured, each in a ring with
// its capture times: what a recording's sound track is made of.
class CapturedSound {
 public:
  // Where the ring of source `i` stands: the frames kept are the absolute
  // indices [oldest, written); frame k was captured at
  // anchor_ns + (k - anchor_index) * 1e9 / kCaptureRate (on the monotonic
  // clock, in ns). `timed` is false before the first samples. `ended`: no
  // more samples will come (the stream failed or the server went away).
  struct Span {
    int64_t oldest = 0;
    int64_t written = 0;
    int64_t anchor_index = 0;
    int64_t anchor_ns = 0;
    bool timed = false;
    bool ended = false;
  };

  virtual ~CapturedSound() = default;
  virtual std::size_t source_count() const = 0;
  virtual Span span(std::size_t i) const = 0;
  // Copies up to `frames` frames of source `i` from absolute index `from`
  // (at or after its oldest) into `out`; gives how many.
  virtual std::size_t read(std::size_t i, int64_t from, float* out, std::size_t frames) const = 0;
  // The first failure ("" while none).
  virtual std::string error() const = 0;
  // Whether any samples came from any source.
  virtual bool captured() const = 0;
  // No more samples are wanted.
  virtual void stop() {}
};

class PulseCapture : public CapturedSound {
 public:
  PulseCapture();
  ~PulseCapture() override;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Starts connecting to the server (never autospawned) and, once it
  // answers, records from each of `sources` (names as the server takes
  // them, "@DEFAULT_MONITOR@" among them). Does not wait: a server that
  // does not answer within `timeout_ms`, or a source it does not have,
  // shows in error(). False only when no main loop could be started.
  bool start(const std::vector<std::string>& sources, int64_t timeout_ms = kSoundConnectTimeoutMs);
  // Disconnects and ends the main loop; safe to call again.
  void stop() override;

  std::size_t source_count() const override;
  Span span(std::size_t i) const override;
  std::size_t read(std::size_t i, int64_t from, float* out, std::size_t frames) const override;
  // The server did not answer, a source is missing, the connection was lost.
  std::string error() const override;
  bool captured() const override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kavrix
