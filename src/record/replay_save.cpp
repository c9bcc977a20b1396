#include "record/replay_save.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <strings.h>

#include "record/file_sink.h"
#include "kavrix.h"
#include "common/file_size.h"
#include "common/fresh_file.h"
#include "common/reports.h"
#include "record/job_table.h"
#include "record/recording_worker.h"
#include "record/capture_loop.h"
#include "record/replay_buffer.h"

namespace kavrix {

namespace {

// The muxer writes through a buffer of this size.
constexpr int kSinkBufferBytes = 1 << 18;
// Room left after the index in front, beyond its measured size.
constexpr int64_t kIndexSlackBytes = 256;



bool is_mp4_family(const char* muxer) {
  return std::strcmp(muxer, "mp4") == 0 || std::strcmp(muxer, "mov") == 0;
}

bool fits_webm(const ReplaySnapshot& snap) {
  const AVCodecID video = snap.video.codecpar->codec_id;
  if (video != AV_CODEC_ID_VP8 && video != AV_CODEC_ID_VP9 && video != AV_CODEC_ID_AV1) {
    return false;
  }
  if (!snap.audio.codecpar || snap.audio_packets.empty()) return true;
  const AVCodecID audio = snap.audio.codecpar->codec_id;
  return audio == AV_CODEC_ID_OPUS || audio == AV_CODEC_ID_VORBIS;
}

int64_t packet_time(const AVPacket* packet) {
  return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

// What one pass of the muxer gives.
struct PassResult {
  int rc = 0;
  const char* what = "";  // the call that failed
  int64_t media_end = 0;  // where the media data ended, before the trailer
  int64_t end = 0;        // the whole output
  int64_t frames = 0;
  double duration_s = 0;
};

// Writes the snapshot in `muxer` onto `sink`, `index_bytes` reserved for an
// MP4 index in front (0: none). The snapshot's packets are copied (as
// references), so that a second pass can use them again.
PassResult mux(const ReplaySnapshot& snap, const char* muxer, FileSink* sink, int64_t index_bytes) {
  PassResult result;
  auto failed = [&result](const char* what, int rc) {
    result.rc = rc;
    result.what = what;
    return result;
  };
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr);
  OutputContextPtr out(raw);
  if (rc < 0 || !out) return failed("avformat_alloc_output_context2", rc < 0 ? rc : AVERROR(ENOMEM));
  IoContextPtr io = attach_file_sink(out.get(), sink, kSinkBufferBytes);
  if (!io) return failed("avio_alloc_context", AVERROR(ENOMEM));

  const bool with_audio = snap.audio.codecpar && !snap.audio_packets.empty();
  AVStream* video = avformat_new_stream(out.get(), nullptr);
  if (!video) return failed("avformat_new_stream", AVERROR(ENOMEM));
  rc = avcodec_parameters_copy(video->codecpar, snap.video.codecpar.get());
  if (rc < 0) return failed("avcodec_parameters_copy", rc);
  video->codecpar->codec_tag = 0;
  video->time_base = snap.video.time_base;
  AVStream* audio = nullptr;
  if (with_audio) {
    audio = avformat_new_stream(out.get(), nullptr);
    if (!audio) return failed("avformat_new_stream", AVERROR(ENOMEM));
    rc = avcodec_parameters_copy(audio->codecpar, snap.audio.codecpar.get());
    if (rc < 0) return failed("avcodec_parameters_copy", rc);
    audio->codecpar->codec_tag = 0;
    // The encoder's priming lies at the recording's start, long cut away.
    audio->codecpar->initial_padding = 0;
    audio->time_base = snap.audio.time_base;
  }

  AVDictionary* opts = nullptr;
  if (index_bytes > 0) av_dict_set_int(&opts, "moov_size", index_bytes, 0);
  rc = avformat_write_header(out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return failed("avformat_write_header", rc);

  // The key picture in front starts the file's time line, for both tracks;
  // sound from before it is left out.
  const AVPacket* first = snap.video_packets.front().get();
  const int64_t start = packet_time(first);
  const AVRational vtb = snap.video.time_base;
  const AVRational atb = snap.audio.time_base;
  const int64_t audio_start = with_audio ? av_rescale_q(start, vtb, atb) : 0;
  int64_t video_end = start;

  PacketPtr packet(av_packet_alloc());
  if (!packet) return failed("av_packet_alloc", AVERROR(ENOMEM));
  std::size_t v = 0, a = 0;
  const std::size_t video_count = snap.video_packets.size();
  const std::size_t audio_count = with_audio ? snap.audio_packets.size() : 0;
  while (v < video_count || a < audio_count) {
    // The two tracks go in by time, each in its own order.
    bool take_video = a >= audio_count;
    if (v < video_count && a < audio_count) {
      const AVPacket* pv = snap.video_packets[v].get();
      const AVPacket* pa = snap.audio_packets[a].get();
      const int64_t tv = pv->dts != AV_NOPTS_VALUE ? pv->dts : pv->pts;
      const int64_t ta = pa->dts != AV_NOPTS_VALUE ? pa->dts : pa->pts;
      take_video = av_compare_ts(tv, vtb, ta, atb) <= 0;
    }
    const AVPacket* source =
        take_video ? snap.video_packets[v++].get() : snap.audio_packets[a++].get();
    const int64_t shift = take_video ? start : audio_start;
    if (!take_video && packet_time(source) < audio_start) continue;
    rc = av_packet_ref(packet.get(), source);
    if (rc < 0) return failed("av_packet_ref", rc);
    AVPacket* pkt = packet.get();
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= shift;
    pkt->pos = -1;
    if (take_video) {
      ++result.frames;
      const int64_t end = packet_time(source) + (source->duration > 0 ? source->duration : 0);
      if (end > video_end) video_end = end;
    }
    AVStream* stream = take_video ? video : audio;
    av_packet_rescale_ts(pkt, take_video ? vtb : atb, stream->time_base);
    pkt->stream_index = stream->index;
    rc = av_interleaved_write_frame(out.get(), pkt);  // takes the packet, leaves it blank
    if (rc < 0) return failed("av_interleaved_write_frame", rc);
  }
  rc = av_interleaved_write_frame(out.get(), nullptr);  // the queued packets
  if (rc < 0) return failed("av_interleaved_write_frame", rc);
  avio_flush(out->pb);
  result.media_end = avio_tell(out->pb);
  rc = av_write_trailer(out.get());
  if (rc < 0) return failed("av_write_trailer", rc);
  avio_flush(out->pb);
  if (out->pb->error < 0) return failed("avio_flush", out->pb->error);
  if (sink->error != 0) return failed("write", AVERROR(sink->error));
  result.end = sink->end;
  result.duration_s = static_cast<double>(video_end - start) * av_q2d(vtb);
  return result;
}

void describe(char* error, std::size_t size, const char* path, const PassResult& pass) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_make_error_string(text, sizeof text, pass.rc);
  std::snprintf(error, size, "cannot write replay '%s': %s failed: %d (%s)", path, pass.what,
                pass.rc, text);
}

// The fresh file of a save, removed again unless it has taken its name.
class FreshFile {
 public:
  ~FreshFile() {
    if (fd_ >= 0) (void)::close(fd_);
    if (!name_.empty()) (void)unlink(name_.c_str());
  }
  int create(const std::string& dir, const char* extension) {
    fd_ = create_fresh_file(dir, ".kavrix-replay-", extension, 0666, &name_);
    return fd_;
  }
  int fd() const { return fd_; }
  // Closes the file; false with errno where that failed.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Renames the closed file to `target`; false with errno where that failed.
  bool publish(const std::string& target) {
    if (rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

const char* replay_muxer_for(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = std::strrchr(name, '.');
  if (!dot || dot == name) return nullptr;
  static const struct {
    const char* extension;
    const char* muxer;
  } kContainers[] = {{".mp4", "mp4"}, {".mov", "mov"}, {".mkv", "matroska"}, {".webm", "webm"}};
  for (const auto& c : kContainers) {
    if (strcasecmp(dot, c.extension) == 0) return c.muxer;
  }
  return nullptr;
}

// The end of the last of `packets` (pts + duration), in microseconds; -1
// for none.
int64_t packets_end_us(const std::vector<PacketPtr>& packets, AVRational time_base) {
  if (packets.empty() || time_base.den == 0) return -1;
  const AVPacket* last = packets.back().get();
  const int64_t pts = last->pts != AV_NOPTS_VALUE ? last->pts : last->dts;
  if (pts == AV_NOPTS_VALUE) return -1;
  return av_rescale_q(pts + std::max<int64_t>(last->duration, 0), time_base, AVRational{1, 1000000});
}

// The worker encodes the sound kAudioLagMs after the pictures it goes with,
// so the buffer's sound ends that much before its pictures. A save takes the
// pictures there were when it began and waits (at most kReplaySoundWaitMs:
// a job that has stopped adds nothing more) for the sound up to their end;
// both are then cut at the earlier of the two ends, so that the replay's
// sound ends with its last picture, as a recording's does.
constexpr int64_t kReplaySoundWaitMs = kAudioLagMs + kAudioFinishWaitMs;

bool snapshot_in_step(const ReplayBuffer& buffer, ReplaySnapshot* snap) {
  if (!buffer.snapshot(snap)) return false;
  if (!snap->audio.codecpar || snap->video_packets.empty()) return true;
  const int64_t pictures_end = packets_end_us(snap->video_packets, snap->video.time_base);
  const auto sound_end = [&] { return packets_end_us(snap->audio_packets, snap->audio.time_base); };
  const size_t pictures = snap->video_packets.size();
  const int64_t first_pts = snap->video_packets.front()->pts;
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kReplaySoundWaitMs);
  while (sound_end() < pictures_end && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReplaySnapshot later;
    if (!buffer.snapshot(&later)) return false;
    // The buffer moved past the first picture taken (a long save of a short
    // replay): what there was is kept.
    if (later.video_packets.empty() || later.video_packets.front()->pts != first_pts) break;
    later.video_packets.resize(std::min(later.video_packets.size(),
                                        static_cast<size_t>(pictures)));
    *snap = std::move(later);
  }
  const int64_t end = std::min(pictures_end, sound_end());
  // Leaves `keep` packets at least: a replay of one picture keeps it.
  const auto past = [&](std::vector<PacketPtr>& packets, AVRational time_base, size_t keep) {
    while (packets.size() > keep) {
      const AVPacket* p = packets.back().get();
      const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (av_rescale_q(pts, time_base, AVRational{1, 1000000}) < end) break;
      packets.pop_back();
    }
  };
  if (end >= 0) {
    past(snap->audio_packets, snap->audio.time_base, 0);
    past(snap->video_packets, snap->video.time_base, 1);
  }
  return true;
}

int32_t write_replay(const ReplayBuffer& buffer, const char* path, ReplayWritten* written,
                     char* error, std::size_t error_size) {
  const char* muxer = replay_muxer_for(path);
  if (!muxer) {
    std::snprintf(error, error_size,
                  "cannot write a replay to '%s': use .mp4, .mov, .mkv or .webm", path);
    return KAVRIX_E_ARGUMENT;
  }
  ReplaySnapshot snap;
  if (!snapshot_in_step(buffer, &snap)) {
    std::snprintf(error, error_size, "out of memory");
    return KAVRIX_E_MEMORY;
  }
  if (!snap.video.codecpar || snap.video_packets.empty()) {
    std::snprintf(error, error_size, "cannot write replay '%s': no picture recorded yet", path);
    return KAVRIX_E_WRITE;
  }
  if (std::strcmp(muxer, "webm") == 0 && !fits_webm(snap)) {
    std::snprintf(error, error_size,
                  "cannot write replay '%s': the replay's codecs do not fit WebM "
                  "(it takes VP8, VP9 or AV1 with Opus or Vorbis; save it as .mkv)",
                  path);
    return KAVRIX_E_WRITE;
  }

  std::string target, dir;
  int mode = -1;
  if (!replacement_target(path, &target, &dir, &mode)) {
    struct stat st;
    if (stat(path, &st) != 0 && errno != ENOENT) {  // a folder on the way that is none
      std::snprintf(error, error_size, "cannot write replay '%s': %s", path, std::strerror(errno));
      return KAVRIX_E_WRITE;
    }
    std::snprintf(error, error_size,
                  "cannot write replay '%s': only a regular file of this user with one name "
                  "can be replaced",
                  path);
    return KAVRIX_E_WRITE;
  }

  // The MP4 family gets its index in front: a first pass, writing nothing,
  // measures it.
  int64_t index_bytes = 0;
  if (is_mp4_family(muxer)) {
    FileSink measure;
    const PassResult dry = mux(snap, muxer, &measure, 0);
    if (dry.rc < 0) {
      describe(error, error_size, path, dry);
      return dry.rc == AVERROR(ENOMEM) ? KAVRIX_E_MEMORY : KAVRIX_E_WRITE;
    }
    index_bytes = dry.end - dry.media_end + kIndexSlackBytes;
    // Past 4 GiB the chunk offsets take 64 bits, which at most doubles them.
    if (dry.end + index_bytes > static_cast<int64_t>(UINT32_MAX)) index_bytes *= 2;
  }

  const char* extension = std::strrchr(target.c_str(), '.');
  FreshFile file;
  if (file.create(dir, extension ? extension : "") < 0) {
    std::snprintf(error, error_size, "cannot write replay '%s': cannot create a file in '%s': %s",
                  path, dir.empty() ? "." : dir.c_str(), std::strerror(errno));
    return KAVRIX_E_WRITE;
  }
  // A file that is replaced keeps its permissions.
  if (mode >= 0 && fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) {
    std::snprintf(error, error_size, "cannot write replay '%s': %s", path, std::strerror(errno));
    return KAVRIX_E_WRITE;
  }
  FileSink sink;
  sink.fd = file.fd();
  const PassResult pass = mux(snap, muxer, &sink, index_bytes);
  if (pass.rc < 0) {
    describe(error, error_size, path, pass);
    return pass.rc == AVERROR(ENOMEM) ? KAVRIX_E_MEMORY : KAVRIX_E_WRITE;
  }
  // On the disk before it replaces a file that was whole.
  if (fdatasync(file.fd()) != 0 || !file.close() || !file.publish(target)) {
    std::snprintf(error, error_size, "cannot write replay '%s': %s", path, std::strerror(errno));
    return KAVRIX_E_WRITE;
  }
  written->size_bytes = pass.end;
  written->duration_s = pass.duration_s;
  written->frames = pass.frames;
  return 0;
}

int32_t save_replay_of(RecordingJob& job, const char* path, char* report, std::size_t report_size,
                       char* error, std::size_t error_size) {
  try {
    // The buffer lives on while this save holds it, whatever the worker does.
    std::shared_ptr<ReplayBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(job.control_mutex);
      buffer = job.replay;
    }
    if (!buffer) {
      std::snprintf(error, error_size, "cannot write replay '%s': no picture recorded yet", path);
      return KAVRIX_E_WRITE;
    }
    ReplayWritten written;
    const int32_t rc = write_replay(*buffer, path, &written, error, error_size);
    if (rc != 0) return rc;
    format_replay_report(report, report_size, path, written.size_bytes, written.duration_s,
                         written.frames);
    return 0;
  } catch (const std::bad_alloc&) {
    std::snprintf(error, error_size, "out of memory");
    return KAVRIX_E_MEMORY;
  }
}

}  // namespace kavrix
