/*
 * Reads media files back for tests: streams, packets and pictures through the FFmpeg libraries,
 * MP4 boxes and GIF delays by walking the bytes. The three FFmpeg readers get their input from
 * open_input, whose InputPtr closes it on every return path, and then loop over packets. Failures
 * come back as values: probe_media and decode_every_packet set ok only at their end and explain an
 * early exit in error, while the functions that return vectors give what they have gathered,
 * possibly nothing.
 */
#include "media_probe.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kavrix_test {

namespace {

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

InputPtr open_input(const std::string& path, std::string* error) {
  // The log level is process-wide, so FFmpeg stays quiet after the first open too.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = nullptr;
  // Test file names may hold ':' too.
  const std::string url = "file:" + path;
  if (int rc = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); rc < 0) {
    *error = "avformat_open_input failed: " + std::to_string(rc);
    return nullptr;
  }
  InputPtr ctx(raw);
  if (int rc = avformat_find_stream_info(ctx.get(), nullptr); rc < 0) {
    *error = "avformat_find_stream_info failed: " + std::to_string(rc);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// The first video stream, or null when there is none. The pointer leads into streams, so it must
// not outlive this ProbedFile or a change to that vector.
const ProbedStream* ProbedFile::video() const {
  for (const auto& s : streams)
    if (s.type == "video") return &s;
  return nullptr;
}

const ProbedStream* ProbedFile::audio() const {
  for (const auto& s : streams)
    if (s.type == "audio") return &s;
  return nullptr;
}

ProbedFile probe_media(const std::string& path) {
  ProbedFile out;
  InputPtr ctx = open_input(path, &out.error);
  if (!ctx) return out;
  out.format = ctx->iformat->name;
  // The duration counts in units of 1/AV_TIME_BASE: 2500000 becomes 2.5 s.
  if (ctx->duration != AV_NOPTS_VALUE) {
    out.duration_s = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  }
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    ProbedStream s;
    s.index = st->index;
    const char* type = av_get_media_type_string(par->codec_type);
    s.type = type ? type : "";
    s.codec = avcodec_get_name(par->codec_id);
    s.width = par->width;
    s.height = par->height;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      const char* f = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
      s.pix_fmt = f ? f : "";
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      const char* f = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format));
      s.sample_fmt = f ? f : "";
    }
    s.time_base_num = st->time_base.num;
    s.time_base_den = st->time_base.den;
    s.sample_rate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    // Pushed in index order, so that a packet's stream_index below finds its entry both here and
    // in ctx->streams.
    out.streams.push_back(s);
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx.get(), pkt) >= 0) {
    ProbedStream& s = out.streams[static_cast<size_t>(pkt->stream_index)];
    ++s.packets;
    if (pkt->flags & AV_PKT_FLAG_DISCARD) ++s.hidden;
    // Packets without a timestamp are counted, but give neither an end nor a key time.
    if (pkt->pts != AV_NOPTS_VALUE) {
      const double tb = av_q2d(ctx->streams[pkt->stream_index]->time_base);
      const double end = static_cast<double>(pkt->pts + pkt->duration) * tb;
      // Packets come in decoding order, so the last one read need not end last. With a time base
      // of 1/30, pts 29 and duration 1 end at 1.0 s.
      if (end > s.end_s) s.end_s = end;
      if (pkt->flags & AV_PKT_FLAG_KEY) s.key_times.push_back(static_cast<double>(pkt->pts) * tb);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  out.ok = true;
  return out;
}

// Gives at most max pictures of the best video stream, in the order the decoder puts them out. A
// failure before decoding starts returns an empty vector without a reason.
std::vector<DecodedPicture> decode_video(const std::string& path, int max) {
  std::vector<DecodedPicture> pictures;
  std::string error;
  InputPtr ctx = open_input(path, &error);
  if (!ctx) return pictures;
  const int vi = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return pictures;
  const AVCodecParameters* par = ctx->streams[vi]->codecpar;
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return pictures;
  AVCodecContext* dctx = avcodec_alloc_context3(dec);
  avcodec_parameters_to_context(dctx, par);
  if (avcodec_open2(dctx, dec, nullptr) < 0) {
    avcodec_free_context(&dctx);
    return pictures;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Runs after each accepted packet, which may yield no picture or several. The limit is tested
  // before receiving, so no frame is taken beyond max.
  auto take = [&]() {
    while (static_cast<int>(pictures.size()) < max &&
           avcodec_receive_frame(dctx, frame) >= 0) {
      DecodedPicture p;
      p.width = frame->width;
      p.height = frame->height;
      // swscale's vector code writes up to a few words past the last
      // pixel of a row whose width is no multiple of 16: room for that,
      // taken off again below.
      constexpr size_t kSlack = 64;
      p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3 + kSlack);
      SwsContext* sws = sws_getContext(frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                       nullptr, nullptr);
      uint8_t* dst[1] = {p.rgb.data()};
      int dst_stride[1] = {p.width * 3};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
      sws_freeContext(sws);
      p.rgb.resize(p.rgb.size() - kSlack);
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        p.pts_s = static_cast<double>(frame->best_effort_timestamp) *
                  av_q2d(ctx->streams[vi]->time_base);
      }
      p.key = frame->key_frame != 0;
      p.ok = true;
      pictures.push_back(std::move(p));
      av_frame_unref(frame);
    }
  };
  while (static_cast<int>(pictures.size()) < max && av_read_frame(ctx.get(), pkt) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dctx, pkt) >= 0) take();
    av_packet_unref(pkt);
  }
  // A null packet starts draining: pictures the decoder still holds back come out only now. If max
  // is already reached, take does nothing.
  avcodec_send_packet(dctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dctx);
  return pictures;
}

// Sends packets to the decoder of their stream and counts errors in failed. ok means that the file
// was read through, not that failed is zero, and one packet can add more than one to failed.
DecodeCheck decode_every_packet(const std::string& path) {
  DecodeCheck out;
  InputPtr ctx = open_input(path, &out.error);
  if (!ctx) return out;
  // Frees the contexts on the early returns as well; entries not reached by then hold null, which
  // avcodec_free_context accepts.
  struct Decoder {
    AVCodecContext* ctx = nullptr;
    ~Decoder() { avcodec_free_context(&ctx); }
  };
  std::vector<Decoder> decoders(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec) {
      out.error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
      return out;
    }
    decoders[i].ctx = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(decoders[i].ctx, par);
    // Asks for checksum and bitstream checks, and for a detected error to fail the call, so that
    // damage shows up in the return codes counted below.
    decoders[i].ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    if (avcodec_open2(decoders[i].ctx, dec, nullptr) < 0) {
      out.error = "avcodec_open2 failed";
      return out;
    }
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&](AVCodecContext* dctx) {
    int rc;
    while ((rc = avcodec_receive_frame(dctx, frame)) >= 0) {
      if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++out.failed;
      av_frame_unref(frame);
    }
    // EAGAIN (more input wanted) and EOF (fully drained) are the normal ends of the loop.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) ++out.failed;
  };
  bool last_cut = false;
  while (av_read_frame(ctx.get(), pkt) >= 0) {
    AVCodecContext* dctx = decoders[static_cast<size_t>(pkt->stream_index)].ctx;
    ++out.packets;
    const int64_t failed_before = out.failed;
    const bool cut = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
    // A packet the demuxer flagged as corrupt counts as failed without being sent, since || stops
    // there.
    if (cut || avcodec_send_packet(dctx, pkt) < 0) ++out.failed;
    drain(dctx);
    // Overwritten for each packet, so after the loop it speaks of the last one read.
    last_cut = cut && out.failed > failed_before;
    av_packet_unref(pkt);
  }
  out.cut_at_end = last_cut ? 1 : 0;
  for (Decoder& d : decoders) {
    avcodec_send_packet(d.ctx, nullptr);
    drain(d.ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  out.ok = true;
  return out;
}

// Lists the four-character types in file order, seeking from header to header. A type is recorded
// before its size is followed, so a box that runs past the end of the file is still listed; the
// next short read then ends the loop.
std::vector<std::string> top_level_boxes(const std::string& path) {
  std::vector<std::string> boxes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return boxes;
  for (;;) {
    unsigned char head[16];
    if (std::fread(head, 1, 8, f) != 8) break;
    // Big-endian and counting the header itself: bytes 00 00 00 20 give 32, so 24 are skipped
    // after the 8 already read.
    uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) |
                    (uint64_t{head[2]} << 8) | head[3];
    uint64_t header = 8;
    // A size of 1 means that the real one is the 64-bit number after the type, which makes the
    // header 16 bytes long.
    if (size == 1) {
      if (std::fread(head + 8, 1, 8, f) != 8) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
      header = 16;
    }
    boxes.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
    if (size == 0) break;  // to the end of the file
    if (size < header || std::fseek(f, static_cast<long>(size - header), SEEK_CUR) != 0) break;
  }
  std::fclose(f);
  return boxes;
}

// Gives one delay, in hundredths of a second, per graphic control extension. An unknown block or
// the end of the data stops the walk, keeping the delays found so far.
std::vector<int> gif_delays(const std::string& path) {
  std::vector<int> delays;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return delays;
  std::vector<unsigned char> d;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  if (d.size() < 13 || std::string(d.begin(), d.begin() + 3) != "GIF") return delays;
  // Six bytes of signature and version and the 7-byte screen descriptor, whose flags are byte 10.
  size_t pos = 13;
  // The low three bits n stand for 2^(n+1) colours of 3 bytes: n = 7 gives 256 colours, 768 bytes.
  if (d[10] & 0x80) pos += 3u * (1u << ((d[10] & 7) + 1));  // global colour table
  // A sub-block is a length byte and that many bytes; a zero length ends the chain, and the last
  // increment steps over it. pos may land past the data, which the outer loop's condition catches.
  auto skip_sub_blocks = [&]() {
    while (pos < d.size() && d[pos] != 0) pos += d[pos] + 1u;
    ++pos;
  };
  while (pos < d.size()) {
    const unsigned char kind = d[pos++];
    if (kind == 0x3B) break;  // trailer
    if (kind == 0x21 && pos < d.size()) {
      const unsigned char label = d[pos++];
      // pos is at the block's size byte; the flags follow, then the delay, low byte first: 07 00
      // is 7, or 70 ms. pos stays put because skip_sub_blocks has to start at the size byte.
      if (label == 0xF9 && pos + 5 < d.size()) delays.push_back(d[pos + 2] | (d[pos + 3] << 8));
      skip_sub_blocks();
    } else if (kind == 0x2C && pos + 9 <= d.size()) {
      const unsigned char flags = d[pos + 8];
      pos += 9;
      if (flags & 0x80) pos += 3u * (1u << ((flags & 7) + 1));  // local colour table
      ++pos;                                                      // LZW code size
      skip_sub_blocks();
    } else {
      break;
    }
  }
  return delays;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> file_head(const std::string& path, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  // Shrinks to what was read, so a file shorter than bytes gives a shorter vector.
  out.resize(std::fread(out.data(), 1, bytes, f));
  std::fclose(f);
  return out;
}

}  // namespace kavrix_test
