// The replay buffer of a recording ("replay_s"): references to the encoded
// packets of its last N seconds, video and sound, cut at key pictures, for
// saves that run on the caller's thread while the worker goes on adding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "record/ffmpeg_compat.h"

namespace kavrix {

struct CodecParametersDeleter {
  void operator()(AVCodecParameters* par) const { avcodec_parameters_free(&par); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

enum class ReplayTrack { video = 0, audio = 1 };

// One stream as the buffer keeps it: its codec and the time base of its
// packets' timestamps.
struct ReplayStream {
  CodecParametersPtr codecpar;  // null: the buffer has no such stream
  AVRational time_base{0, 1};
};

// What a save works from: the video packets from a key picture on, the
// sound packets of the same stretch, each list in the order it was
// encoded, and copies of the streams. The packets are references to the
// buffer's data, which they keep alive by themselves.
struct ReplaySnapshot {
  ReplayStream video;
  ReplayStream audio;
  std::vector<PacketPtr> video_packets;
  std::vector<PacketPtr> audio_packets;
};

class ReplayBuffer {
 public:
  // Keeps `seconds` (at least 1) from the key picture at or before the
  // newest picture's time less that; `published_bytes`, where given,
  // receives bytes() after every change (the job's replay_bytes).
  explicit ReplayBuffer(int seconds, std::atomic<int64_t>* published_bytes = nullptr);
  ReplayBuffer(const ReplayBuffer&) = delete;
  ReplayBuffer& operator=(const ReplayBuffer&) = delete;

  // Sets the codec and time base of a track, before its first packet. False
  // when out of memory.
  bool set_stream(ReplayTrack track, const AVCodecParameters* codecpar, AVRational time_base);

  // Takes a reference to `packet` (timestamps in the track's time base) and
  // trims whole groups of pictures from the front. Video before the first
  // key picture, and sound before it, is not kept. False when out of memory
  // (the packet is then not kept).
  bool add(ReplayTrack track, const AVPacket* packet);

  // Copies of the streams and references to the packets; false when out of
  // memory. The lock is held only while the references are taken.
  bool snapshot(ReplaySnapshot* out) const;

  // The memory the packets hold: their data and side data, plus a fixed
  // cost for each packet's bookkeeping.
  int64_t bytes() const;

  int seconds() const { return seconds_; }

 private:
  struct Kept {
    PacketPtr packet;
    int64_t bytes;
  };
  // The time of `ts` in the track's time base, in microseconds.
  int64_t micros(ReplayTrack track, int64_t ts) const;
  void trim_locked(int64_t newest_us);
  void publish_locked();

  const int seconds_;
  std::atomic<int64_t>* const published_bytes_;
  mutable std::mutex mutex_;
  ReplayStream video_;
  ReplayStream audio_;
  std::deque<Kept> video_packets_;
  std::deque<Kept> audio_packets_;
  // The key pictures among video_packets_: their place counted from the
  // first video packet ever kept, and their time.
  struct Key {
    int64_t index;
    int64_t time_us;
  };
  std::deque<Key> keys_;
  int64_t dropped_video_ = 0;  // video packets trimmed so far
  int64_t bytes_ = 0;
};

}  // namespace kavrix
