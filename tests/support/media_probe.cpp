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
    out.streams.push_back(s);
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx.get(), pkt) >= 0) {
    ProbedStream& s = out.streams[static_cast<size_t>(pkt->stream_index)];
    ++s.packets;
    if (pkt->flags & AV_PKT_FLAG_DISCARD) ++s.hidden;
    if (pkt->pts != AV_NOPTS_VALUE) {
      const double end = static_cast<double>(pkt->pts + pkt->duration) *
                         av_q2d(ctx->streams[pkt->stream_index]->time_base);
      if (end > s.end_s) s.end_s = end;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  out.ok = true;
  return out;
}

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
      p.ok = true;
      pictures.push_back(std::move(p));
      av_frame_unref(frame);
    }
  };
  while (static_cast<int>(pictures.size()) < max && av_read_frame(ctx.get(), pkt) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dctx, pkt) >= 0) take();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dctx);
  return pictures;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> file_head(const std::string& path, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  out.resize(std::fread(out.data(), 1, bytes, f));
  std::fclose(f);
  return out;
}

}  // namespace kavrix_test
