/*
 * Records the named sources of a PulseAudio server into rings with a capture clock, filled on
 * libpulse's own thread and read from another. start sets up the loop, the context and a deadline
 * timer and returns without waiting; on_context_state opens the streams once the server answers,
 * and on_read hands their chunks to State::append. The reader takes copies through span and read,
 * under the mutex that also guards the error text. connected, ready and deadline are not under it:
 * they belong to the main loop's thread, and stop clears deadline under the loop's lock.
 */
#include "audio/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kavrix {

namespace {

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// 48000 * 4 = 192000 frames, or 384000 floats: about 1.5 MB per source.
constexpr std::size_t kRingFrames = static_cast<std::size_t>(kCaptureRate) * kCaptureRingSeconds;
// A capture time further than this from the one its ring foresees starts
// the ring's clock anew (a hole, a suspended source); nearer ones only nudge
// it, which keeps the jitter of the latency readings out of the clock.
constexpr int64_t kAnchorJumpNs = 50000000;
constexpr int64_t kAnchorSmoothing = 32;
// Each read of the server's buffer: about 20 ms.
constexpr uint32_t kFragmentBytes = kCaptureRate / 50 * kCaptureChannels * sizeof(float);

}  // namespace

// Frame k lies in slot k % kRingFrames, its two channels side by side. samples keeps its size, so
// append does not allocate.
struct SourceRing {
  std::string name;
  std::unique_ptr<pa_stream, StreamUnref> stream;
  std::vector<float> samples = std::vector<float>(kRingFrames * kCaptureChannels);
  PulseCapture::Span span;
  bool ready = false;
};

// What libpulse hands back to the stream callbacks as their user pointer. Both pointers are
// borrowed; the rings sit behind unique_ptr in State, so their addresses hold while the vector
// grows.
struct StreamCall {
  PulseCapture::State* state;
  SourceRing* ring;
};

struct PulseCapture::State {
  mutable std::mutex mutex;  // the rings, their spans and error
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop;
  std::unique_ptr<pa_context, ContextUnref> context;
  pa_time_event* deadline = nullptr;
  std::vector<std::unique_ptr<SourceRing>> sources;
  // The streams' callback records, which outlive the streams.
  std::vector<std::unique_ptr<StreamCall>> calls;
  std::string error;
  bool connected = false;
  bool captured = false;
  bool started = false;

  // Keeps the first text, since one failure can set off others that say less about the cause.
  // Takes the mutex, which is not recursive, so the caller must not hold it.
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (error.empty()) error = text;
  }
  void end_all() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& s : sources) s->span.ended = true;
  }

  // On the main loop's thread.
  void append(SourceRing& ring, const float* data, std::size_t frames, int64_t first_ns) {
    std::lock_guard<std::mutex> lock(mutex);
    PulseCapture::Span& span = ring.span;
    // The time that the clock so far gives to this chunk's first frame. anchor_index is the start
    // of the previous chunk, so after one of 960 frames this is anchor_ns + 960 * 1e9 / 48000, 20
    // ms on. Moving the anchor with each chunk also keeps the product small.
    const int64_t foreseen =
        span.anchor_ns + (span.written - span.anchor_index) * 1000000000LL / kCaptureRate;
    if (!span.timed || std::llabs(first_ns - foreseen) > kAnchorJumpNs) {
      span.anchor_ns = first_ns;
    } else {
      // Moves the clock by 1/32 of the error: a chunk that seems 3.2 ms late shifts the anchor by
      // 0.1 ms.
      span.anchor_ns = foreseen + (first_ns - foreseen) / kAnchorSmoothing;
    }
    span.anchor_index = span.written;
    span.timed = true;
    captured = true;
    for (std::size_t f = 0; f < frames; ++f) {
      float* slot = &ring.samples[static_cast<std::size_t>((span.written + static_cast<int64_t>(f)) %
                                                           static_cast<int64_t>(kRingFrames)) *
                                  kCaptureChannels];
      if (data) {
        slot[0] = data[f * kCaptureChannels];
        slot[1] = data[f * kCaptureChannels + 1];
      } else {
        slot[0] = slot[1] = 0.0f;
      }
    }
    span.written += static_cast<int64_t>(frames);
    // Frames more than one ring length back are overwritten: with 200000 written, oldest becomes
    // 8000. Until 192000 are written it stays at 0.
    span.oldest = std::max<int64_t>(span.oldest, span.written - static_cast<int64_t>(kRingFrames));
  }
};

namespace {

using State = PulseCapture::State;

void on_read(pa_stream* stream, size_t, void* user) {
  auto* call = static_cast<StreamCall*>(user);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // The latency of a record stream is the age of the oldest sample not
    // read yet: the first of this chunk.
    pa_usec_t latency = 0;
    int negative = 0;
    // Without a latency reading the chunk counts as captured now. The reading is in microseconds
    // with its sign apart: 15000 gives an age of 15000000 ns, and a negative one puts the capture
    // after now.
    if (pa_stream_get_latency(stream, &latency, &negative) < 0) latency = 0;
    const int64_t age_ns = static_cast<int64_t>(latency) * 1000 * (negative ? -1 : 1);
    const std::size_t frames = bytes / (sizeof(float) * kCaptureChannels);
    // A hole (data null) is silence of its length.
    call->state->append(*call->ring, static_cast<const float*>(data), frames,
                        monotonic_ns() - age_ns);
    // Peek gives the same chunk until it is dropped, so this is what moves the loop on. It comes
    // after append has copied the samples, as data is not valid afterwards.
    pa_stream_drop(stream);
  }
}

void on_stream_state(pa_stream* stream, void* user) {
  auto* call = static_cast<StreamCall*>(user);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      call->ring->ready = true;
      break;
    case PA_STREAM_FAILED: {
      const int code = pa_context_errno(pa_stream_get_context(stream));
      // fail takes the mutex itself, so it has to return before the lock below is taken, or this
      // thread would block on itself.
      call->state->fail("sound source '" + call->ring->name + "': " + pa_strerror(code));
      std::lock_guard<std::mutex> lock(call->state->mutex);
      call->ring->span.ended = true;
      break;
    }
    case PA_STREAM_TERMINATED: {
      std::lock_guard<std::mutex> lock(call->state->mutex);
      call->ring->span.ended = true;
      break;
    }
    default:
      break;
  }
}

void open_streams(State* state) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kCaptureRate, kCaptureChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  for (auto& ring : state->sources) {
    ring->stream.reset(pa_stream_new(state->context.get(), "kavrix recording", &format, &map));
    if (!ring->stream) {
      state->fail("sound source '" + ring->name + "': " +
                  pa_strerror(pa_context_errno(state->context.get())));
      std::lock_guard<std::mutex> lock(state->mutex);
      ring->span.ended = true;
      continue;
    }
    auto& calls = state->calls;
    calls.push_back(std::make_unique<StreamCall>(StreamCall{state, ring.get()}));
    pa_stream_set_state_callback(ring->stream.get(), on_stream_state, calls.back().get());
    pa_stream_set_read_callback(ring->stream.get(), on_read, calls.back().get());
    // The timing flags keep latency data refreshed and interpolated on this side, so that on_read
    // can ask for it per chunk without a round trip; ADJUST_LATENCY lets the server fit the
    // source's latency to fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(ring->stream.get(), ring->name.c_str(), &attr, flags) < 0) {
      state->fail("sound source '" + ring->name + "': " +
                  pa_strerror(pa_context_errno(state->context.get())));
      std::lock_guard<std::mutex> lock(state->mutex);
      ring->span.ended = true;
    }
  }
}

void on_context_state(pa_context* context, void* user) {
  auto* state = static_cast<State*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      state->connected = true;
      open_streams(state);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      if (state->connected) {
        state->fail(std::string("the sound server connection was lost: ") +
                    pa_strerror(pa_context_errno(context)));
      } else {
        state->fail(std::string("no sound server answered: ") +
                    pa_strerror(pa_context_errno(context)));
      }
      state->end_all();
      break;
    default:
      break;
  }
}

// Fires once, on the main loop's thread. Streams that failed are not waited for, as they have
// reported themselves; a single source still opening is enough to end the whole capture.
void on_deadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* user) {
  auto* state = static_cast<State*>(user);
  api->time_free(event);
  state->deadline = nullptr;
  bool pending = !state->connected;
  for (auto& ring : state->sources) {
    if (ring->stream && !ring->ready && pa_stream_get_state(ring->stream.get()) != PA_STREAM_FAILED) {
      pending = true;
    }
  }
  if (!pending) return;
  // Comes before the disconnect, which sets off state callbacks that call fail too: the first text
  // wins, and that should be the timeout.
  state->fail(state->connected ? "the sound server did not open the sources within 2 s"
                               : "no sound server answered within 2 s");
  state->end_all();
  pa_context_disconnect(state->context.get());
}

}  // namespace

PulseCapture::PulseCapture() : state_(std::make_unique<State>()) {}

PulseCapture::~PulseCapture() { stop(); }

// Adds to the rings already there, so it is meant for one call per object. The rings come first so
// that readers find them, with ended spans, even when the connection fails. Until the loop's
// thread starts, the libpulse objects need no lock.
bool PulseCapture::start(const std::vector<std::string>& sources, int64_t timeout_ms) {
  State& st = *state_;
  for (const std::string& name : sources) {
    auto ring = std::make_unique<SourceRing>();
    ring->name = name;
    st.sources.push_back(std::move(ring));
  }
  st.loop.reset(pa_threaded_mainloop_new());
  if (!st.loop) {
    st.fail("the sound server's main loop could not be made");
    st.end_all();
    return false;
  }
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(st.loop.get());
  pa_proplist* props = pa_proplist_new();
  if (props) {
    (void)pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "kavrix");
    (void)pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  }
  st.context.reset(pa_context_new_with_proplist(api, "kavrix", props));
  if (props) pa_proplist_free(props);
  if (!st.context) {
    st.loop.reset();
    st.fail("the sound server's context could not be made");
    st.end_all();
    return false;
  }
  pa_context_set_state_callback(st.context.get(), on_context_state, &st);
  if (pa_context_connect(st.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    st.fail(std::string("no sound server answered: ") +
            pa_strerror(pa_context_errno(st.context.get())));
    st.end_all();
    st.context.reset();
    st.loop.reset();
    return true;  // the recording goes on with silence
  }
  const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(timeout_ms) * 1000;
  st.deadline = pa_context_rttime_new(st.context.get(), at, on_deadline, &st);
  if (pa_threaded_mainloop_start(st.loop.get()) < 0) {
    // The loop's thread never ran, so the timer is freed without the lock, and while the loop that
    // owns it still exists.
    if (st.deadline) api->time_free(st.deadline);
    st.deadline = nullptr;
    pa_context_disconnect(st.context.get());
    st.context.reset();
    st.loop.reset();
    st.fail("the sound server's main loop could not be started");
    st.end_all();
    return false;
  }
  st.started = true;
  return true;
}

// A null loop means not started, failed in start, or stopped before. Must not run inside a
// libpulse callback, as it waits for the main loop's thread to end. The rings stay readable
// afterwards.
void PulseCapture::stop() {
  State& st = *state_;
  if (!st.loop) return;
  if (st.started) {
    pa_threaded_mainloop_lock(st.loop.get());
    for (auto& ring : st.sources) {
      if (!ring->stream) continue;
      // The callbacks go first, so that the disconnects below are not reported as failures.
      pa_stream_set_read_callback(ring->stream.get(), nullptr, nullptr);
      pa_stream_set_state_callback(ring->stream.get(), nullptr, nullptr);
      if (pa_stream_get_state(ring->stream.get()) == PA_STREAM_READY) {
        (void)pa_stream_disconnect(ring->stream.get());
      }
      ring->stream.reset();
    }
    if (st.deadline) {
      pa_threaded_mainloop_get_api(st.loop.get())->time_free(st.deadline);
      st.deadline = nullptr;
    }
    pa_context_set_state_callback(st.context.get(), nullptr, nullptr);
    pa_context_disconnect(st.context.get());
    // The thread needs this lock to finish, so it is given back before pa_threaded_mainloop_stop
    // waits for that thread.
    pa_threaded_mainloop_unlock(st.loop.get());
    pa_threaded_mainloop_stop(st.loop.get());
    st.started = false;
  }
  for (auto& ring : st.sources) ring->stream.reset();
  st.context.reset();
  st.loop.reset();
  st.end_all();
}

std::size_t PulseCapture::source_count() const { return state_->sources.size(); }

PulseCapture::Span PulseCapture::span(std::size_t i) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sources[i]->span;
}

// Gives 0 both for frames already overwritten and for ones not captured yet; span tells the two
// apart. With 200000 written, 960 frames from 199500 give 500, starting at slot 199500 % 192000 =
// 7500. The lock covers the copy, so append cannot overwrite it midway. i is not checked.
std::size_t PulseCapture::read(std::size_t i, int64_t from, float* out, std::size_t frames) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const SourceRing& ring = *state_->sources[i];
  if (from < ring.span.oldest || from >= ring.span.written) return 0;
  const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(ring.span.written - from));
  for (std::size_t f = 0; f < n; ++f) {
    const std::size_t at =
        static_cast<std::size_t>((from + static_cast<int64_t>(f)) % static_cast<int64_t>(kRingFrames));
    out[f * kCaptureChannels] = ring.samples[at * kCaptureChannels];
    out[f * kCaptureChannels + 1] = ring.samples[at * kCaptureChannels + 1];
  }
  return n;
}

std::string PulseCapture::error() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->error;
}

bool PulseCapture::captured() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->captured;
}

}  // namespace kavrix
