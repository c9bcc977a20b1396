/*
 * Holds the recent encoded packets of a recording by reference and lets a save copy those
 * references while recording goes on. Video drives the cut: when a new picture makes a later key
 * picture old enough, the front of the video queue moves up to it and the sound queue follows to
 * the same time. One mutex guards queues, key list and byte count, so a snapshot sees both tracks
 * in one state. The tracks are compared in microseconds, so their time bases must be set before
 * packets arrive.
 */
#include "record/replay_buffer.h"

#include <algorithm>

namespace kavrix {

namespace {

// What a packet costs beyond its data: the packet itself, its buffer
// reference and the buffer's header, and the queue's slot.
constexpr int64_t kPacketOverhead = static_cast<int64_t>(sizeof(AVPacket)) + 128;

int64_t packet_bytes(const AVPacket* packet) {
  int64_t bytes = kPacketOverhead + std::max(packet->size, 0);
  for (int i = 0; i < packet->side_data_elems; ++i) {
    bytes += static_cast<int64_t>(packet->side_data[i].size);
  }
  return bytes;
}

// May still give AV_NOPTS_VALUE; add() turns such packets away, so trim_locked() can convert
// queued times unchecked.
int64_t packet_time(const AVPacket* packet) {
  return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

PacketPtr reference_of(const AVPacket* packet) {
  PacketPtr copy(av_packet_alloc());
  if (!copy || av_packet_ref(copy.get(), packet) < 0) return nullptr;
  return copy;
}

// A stream without a codec is copied as such and counts as success; false means only that memory
// ran out.
bool copy_stream(const ReplayStream& from, ReplayStream* to) {
  to->time_base = from.time_base;
  to->codecpar.reset();
  if (!from.codecpar) return true;
  to->codecpar.reset(avcodec_parameters_alloc());
  return to->codecpar && avcodec_parameters_copy(to->codecpar.get(), from.codecpar.get()) >= 0;
}

}  // namespace

ReplayBuffer::ReplayBuffer(int seconds, std::atomic<int64_t>* published_bytes)
    : seconds_(std::max(seconds, 1)), published_bytes_(published_bytes) {
  if (published_bytes_) published_bytes_->store(0);
}

bool ReplayBuffer::set_stream(ReplayTrack track, const AVCodecParameters* codecpar,
                              AVRational time_base) {
  // Copied before the lock, so that a failure leaves the track's earlier stream in place.
  CodecParametersPtr copy(avcodec_parameters_alloc());
  if (!copy || avcodec_parameters_copy(copy.get(), codecpar) < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ReplayStream& stream = track == ReplayTrack::video ? video_ : audio_;
  stream.codecpar = std::move(copy);
  stream.time_base = time_base;
  return true;
}

int64_t ReplayBuffer::micros(ReplayTrack track, int64_t ts) const {
  const AVRational tb = track == ReplayTrack::video ? video_.time_base : audio_.time_base;
  return av_rescale_q(ts, tb, AVRational{1, 1000000});
}

// True also covers packets left out on purpose.
bool ReplayBuffer::add(ReplayTrack track, const AVPacket* packet) {
  const int64_t ts = packet_time(packet);
  if (ts == AV_NOPTS_VALUE) return true;  // nothing to place it by
  // The reference is taken outside the lock: the caller's snapshot waits
  // only for the queue's own steps.
  PacketPtr copy = reference_of(packet);
  if (!copy) return false;
  const int64_t bytes = packet_bytes(packet);
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs the lock, since set_stream() may write the time base.
  const int64_t at_us = micros(track, ts);
  if (track == ReplayTrack::video) {
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (!key && keys_.empty()) return true;  // no picture before the first key decodes
    // The index survives trimming: with 300 packets dropped and 120 queued, this key is number
    // 420, and it reaches the front once 420 are dropped.
    if (key) keys_.push_back({dropped_video_ + static_cast<int64_t>(video_packets_.size()), at_us});
    video_packets_.push_back({std::move(copy), bytes});
    bytes_ += bytes;
    trim_locked(at_us);
  } else {
    if (keys_.empty() || at_us < keys_.front().time_us) return true;
    audio_packets_.push_back({std::move(copy), bytes});
    bytes_ += bytes;
  }
  publish_locked();
  return true;
}

// Needs mutex_ held and at least one key in keys_.
void ReplayBuffer::trim_locked(int64_t newest_us) {
  // The front key moves on while the next one is old enough to start the
  // last N seconds by itself.
  const int64_t from_us = newest_us - static_cast<int64_t>(seconds_) * 1000000;
  while (keys_.size() >= 2 && keys_[1].time_us <= from_us) keys_.pop_front();
  const int64_t first = keys_.front().index;
  while (dropped_video_ < first && !video_packets_.empty()) {
    bytes_ -= video_packets_.front().bytes;
    video_packets_.pop_front();
    ++dropped_video_;
  }
  const int64_t start_us = keys_.front().time_us;
  while (!audio_packets_.empty() &&
         micros(ReplayTrack::audio, packet_time(audio_packets_.front().packet.get())) < start_us) {
    bytes_ -= audio_packets_.front().bytes;
    audio_packets_.pop_front();
  }
}

void ReplayBuffer::publish_locked() {
  // Stored under the lock, so totals appear in the order of the changes.
  if (published_bytes_) published_bytes_->store(bytes_);
}

bool ReplayBuffer::snapshot(ReplaySnapshot* out) const {
  // Filled apart from `out`, which therefore stays untouched on failure.
  ReplaySnapshot taken;
  {
    // Packet shells and references only: the data stays where it is.
    std::lock_guard<std::mutex> lock(mutex_);
    taken.video_packets.reserve(video_packets_.size());
    taken.audio_packets.reserve(audio_packets_.size());
    if (!copy_stream(video_, &taken.video) || !copy_stream(audio_, &taken.audio)) return false;
    for (const Kept& kept : video_packets_) {
      PacketPtr ref = reference_of(kept.packet.get());
      if (!ref) return false;
      taken.video_packets.push_back(std::move(ref));
    }
    for (const Kept& kept : audio_packets_) {
      PacketPtr ref = reference_of(kept.packet.get());
      if (!ref) return false;
      taken.audio_packets.push_back(std::move(ref));
    }
  }
  *out = std::move(taken);
  return true;
}

int64_t ReplayBuffer::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace kavrix
