#include "record/mp4_finishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "record/file_sink.h"
#include "common/fresh_file.h"

namespace kavrix {

namespace {

// The muxer writes through a buffer of this size; larger means fewer calls.
constexpr int kSinkBufferBytes = 1 << 20;
// Room left after the index in front, beyond its measured size.
constexpr int64_t kIndexSlackBytes = 256;

struct InputDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;



struct RemuxSizes {
  int64_t media_end = 0;  // where the media data ended, before the trailer
  int64_t end = 0;        // the whole output
  int64_t packets = 0;    // packets copied
};

// Copies every video and audio packet of the file at `url` into `format`
// on `sink`, with `index_bytes` reserved for the index in front (0: the
// index goes last).
int remux(const std::string& url, const AVOutputFormat* format, int audio_frame_size, FileSink* sink,
          int64_t index_bytes, RemuxSizes* sizes, const std::vector<Chapter>& chapters,
          int64_t chapters_end_ms) {
  AVDictionary* in_opts = nullptr;
  av_dict_set(&in_opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw_in = nullptr;
  int rc = avformat_open_input(&raw_in, url.c_str(), av_find_input_format("mov"), &in_opts);
  av_dict_free(&in_opts);
  if (rc < 0) return rc;  // the call frees the context on failure
  InputPtr in(raw_in);

  AVFormatContext* raw_out = nullptr;
  // The name only for muxers that look at it (ipod checks its extension).
  rc = avformat_alloc_output_context2(&raw_out, format, nullptr, url.c_str());
  OutputContextPtr out(raw_out);
  if (rc < 0 || !out) return rc < 0 ? rc : AVERROR(ENOMEM);

  IoContextPtr io = attach_file_sink(out.get(), sink, kSinkBufferBytes);
  if (!io) return AVERROR(ENOMEM);

  std::vector<int> stream_map(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* src = in->streams[i];
    const AVMediaType type = src->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* dst = avformat_new_stream(out.get(), nullptr);
    if (!dst) return AVERROR(ENOMEM);
    rc = avcodec_parameters_copy(dst->codecpar, src->codecpar);
    if (rc < 0) return rc;
    dst->codecpar->codec_tag = 0;
    // The demuxer does not say; the muxer wants it for the audio's index.
    if (type == AVMEDIA_TYPE_AUDIO && dst->codecpar->frame_size <= 0) {
      dst->codecpar->frame_size = audio_frame_size;
    }
    dst->time_base = src->time_base;
    stream_map[i] = dst->index;
  }

  // Known before the header: the chapter track is one of the file's tracks.
  // That track starts with the file, so a first mark after the start gets an
  // untitled chapter before it (else players would move the mark to 0).
  std::vector<Chapter> track = chapters;
  if (!track.empty() && track.front().start_ms > 0) track.insert(track.begin(), Chapter{0, ""});
  rc = add_chapters(out.get(), track, chapters_end_ms);
  if (rc < 0) return rc;
  AVDictionary* out_opts = nullptr;
  if (index_bytes > 0) av_dict_set_int(&out_opts, "moov_size", index_bytes, 0);
  rc = avformat_write_header(out.get(), &out_opts);
  av_dict_free(&out_opts);
  if (rc < 0) return rc;

  // The demuxer leaves a sample's duration out where the fragment gives only
  // a default; without it the new index would give the last sample of a
  // track no length. So each packet waits for the next one of its stream,
  // which tells its length; the last one takes its predecessor's.
  struct Pending {
    PacketPtr packet;
    int64_t last_duration = 0;
  };
  std::vector<Pending> pending(out->nb_streams);
  for (Pending& p : pending) {
    p.packet.reset(av_packet_alloc());
    if (!p.packet) return AVERROR(ENOMEM);
  }
  auto write_pending = [&](Pending& p, int64_t next_dts) {
    AVPacket* pkt = p.packet.get();
    if (!pkt->data && pkt->size == 0 && pkt->side_data_elems == 0) return 0;  // none held
    if (pkt->duration <= 0) {
      pkt->duration = next_dts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && next_dts > pkt->dts
                          ? next_dts - pkt->dts
                          : p.last_duration;
    }
    p.last_duration = pkt->duration;
    ++sizes->packets;
    return av_interleaved_write_frame(out.get(), pkt);  // takes the packet, leaves it blank
  };

  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  for (;;) {
    rc = av_read_frame(in.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return rc;
    const int target = static_cast<unsigned>(packet->stream_index) < stream_map.size()
                           ? stream_map[static_cast<size_t>(packet->stream_index)]
                           : -1;
    if (target < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base,
                         out->streams[target]->time_base);
    packet->stream_index = target;
    packet->pos = -1;
    Pending& p = pending[static_cast<size_t>(target)];
    rc = write_pending(p, packet->dts);
    if (rc < 0) return rc;
    av_packet_move_ref(p.packet.get(), packet.get());
  }
  for (Pending& p : pending) {
    rc = write_pending(p, AV_NOPTS_VALUE);
    if (rc < 0) return rc;
  }
  rc = av_interleaved_write_frame(out.get(), nullptr);  // the queued packets
  if (rc < 0) return rc;
  avio_flush(out->pb);
  sizes->media_end = avio_tell(out->pb);
  rc = av_write_trailer(out.get());
  if (rc < 0) return rc;
  avio_flush(out->pb);
  if (out->pb->error < 0) return out->pb->error;
  if (sink->error != 0) return AVERROR(sink->error);
  sizes->end = sink->end;
  return 0;
}

// Video and audio packets that the regular file's index holds, or -1 where
// it does not open.
int64_t indexed_packets(const std::string& url) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int rc = avformat_open_input(&raw, url.c_str(), av_find_input_format("mov"), &opts);
  av_dict_free(&opts);
  if (rc < 0) return -1;
  InputPtr in(raw);
  int64_t count = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    // The chapter track's samples are the chapters, not copied packets.
    const AVMediaType type = in->streams[i]->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    count += avformat_index_get_entries_count(in->streams[i]);
  }
  return count;
}

bool same_file(const struct stat& st, const FileIdentity& expected) {
  return st.st_dev == expected.device && st.st_ino == expected.inode;
}

// A file of no name in `dir`, where the file system can make one (nothing
// is left behind if the process dies); else a named one, in `*named`.
int open_temporary(const std::string& dir, std::string* named) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  *named = dir + "/.kavrix-XXXXXX.tmp";
  return mkostemps(named->data(), 4, O_CLOEXEC);
}

// Gives the unnamed file `fd` a free name in `dir`.
int name_temporary(int fd, const std::string& dir, std::string* named) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // linkat never follows or replaces what is at the name; the name is
  // random, so that names made ready beforehand cannot exhaust the tries.
  for (int n = 0; n < 100; ++n) {
    *named = fresh_name(dir + "/.kavrix-", ".tmp");
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, named->c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  named->clear();
  return AVERROR(error);
}

}  // namespace

bool finishes_to_regular_file(const AVOutputFormat* format) {
  static const char* const kNames[] = {"mp4", "mov", "3gp", "3g2", "psp", "ipod"};
  if (!format || !format->name) return false;
  for (const char* name : kNames) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

int finish_fragmented_file(const char* path, const AVOutputFormat* format, int audio_frame_size,
                           const FileIdentity& expected, const std::vector<Chapter>& chapters,
                           int64_t chapters_end_ms) {
  if (!finishes_to_regular_file(format)) return AVERROR(EINVAL);
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  if (!resolved) return AVERROR(errno);
  const std::string target = resolved.get();
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return AVERROR(errno);
  // Only the file the recording wrote, and only where it has no other name
  // that a new file would leave behind with the fragments.
  if (!S_ISREG(st.st_mode) || !same_file(st, expected) || st.st_nlink != 1) {
    return AVERROR(EINVAL);
  }
  const std::string url = "file:" + target;
  const std::string dir = target.substr(0, target.rfind('/'));

  // A dry run measures the index, so that the real one can reserve its room
  // in front and write the file in one pass.
  FileSink measure;
  RemuxSizes dry;
  int rc = remux(url, format, audio_frame_size, &measure, 0, &dry, chapters, chapters_end_ms);
  if (rc < 0) return rc;
  const int64_t index = dry.end - dry.media_end;
  int64_t reserve = index + kIndexSlackBytes;
  // Past 4 GiB the chunk offsets take 64 bits, which at most doubles them.
  if (dry.end + reserve > static_cast<int64_t>(UINT32_MAX)) reserve += index;

  std::string temp;  // the temporary file's name, once it has one
  const int fd = open_temporary(dir.empty() ? "/" : dir, &temp);
  if (fd < 0) return AVERROR(errno);
  FileSink file;
  file.fd = fd;
  RemuxSizes real;
  rc = remux(url, format, audio_frame_size, &file, reserve, &real, chapters, chapters_end_ms);
  if (rc >= 0 && fchmod(fd, st.st_mode & 07777) != 0) rc = AVERROR(errno);
  if (rc >= 0 && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    (void)fchown(fd, st.st_uid, st.st_gid);  // kept where the process may
  }
  // On the disk before it replaces a file that was complete.
  if (rc >= 0 && fdatasync(fd) != 0) rc = AVERROR(errno);
  if (rc >= 0 && temp.empty()) rc = name_temporary(fd, dir.empty() ? "/" : dir, &temp);
  if (close(fd) != 0 && rc >= 0) rc = AVERROR(errno);
  // The new file must index every packet, and the recording must still be
  // the file at the name.
  if (rc >= 0 && indexed_packets("file:" + temp) != real.packets) rc = AVERROR_INVALIDDATA;
  struct stat now;
  if (rc >= 0 && (stat(target.c_str(), &now) != 0 || !same_file(now, expected))) {
    rc = AVERROR(EINVAL);
  }
  if (rc >= 0 && rename(temp.c_str(), target.c_str()) != 0) rc = AVERROR(errno);
  if (rc < 0 && !temp.empty()) (void)unlink(temp.c_str());
  return rc < 0 ? rc : 0;
}

}  // namespace kavrix
