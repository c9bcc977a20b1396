// The FFmpeg headers the recorder uses, owning handles for FFmpeg objects,
// and the few places where FFmpeg releases differ. Built against FFmpeg 5.1
// (libavcodec 59, libavformat 59, libavutil 57, libswscale 6) and later.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <memory>

// AVChannelLayout (ch_layout) arrived with libavutil 57.24 (FFmpeg 5.1); the
// channel masks it replaced are gone in FFmpeg 7.
#if LIBAVUTIL_VERSION_INT < AV_VERSION_INT(57, 24, 100)
#error "FFmpeg 5.1 or later is required (AVChannelLayout)"
#endif

namespace kavrix {

struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsContextDeleter {
  void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};
// The container writer alone; its I/O context is closed separately, before.
struct OutputContextDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_free_context(ctx); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

// Frames sent to an encoder so far: frame_num since libavcodec 60.2
// (FFmpeg 6.0); frame_number before, which FFmpeg 7 removed.
inline int64_t frames_sent(const AVCodecContext* ctx) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 2, 100)
  return ctx->frame_num;
#else
  return ctx->frame_number;
#endif
}

// The data handed to a custom AVIOContext's write callback: const since
// libavformat 61 (FFmpeg 7).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvioWriteData = const uint8_t*;
#else
using AvioWriteData = uint8_t*;
#endif

// Number of channels of an encoder context.
inline int channel_count(const AVCodecContext* ctx) { return ctx->ch_layout.nb_channels; }

// Sets a stereo layout on an encoder context or a frame's layout field.
inline int set_stereo_layout(AVChannelLayout* layout) {
  av_channel_layout_uninit(layout);
  return av_channel_layout_from_mask(layout, AV_CH_LAYOUT_STEREO);
}

// The library prints nothing, and FFmpeg's log level belongs to the host.
// So each codec context the library creates logs its messages this many
// levels further down, past AV_LOG_TRACE, where no level a host sets lets
// them through; failures reach the job record as codes instead. (Only codec
// contexts have such an offset; the container writer's own messages are
// avoided by checking its inputs first, see MediaOutput::open.)
constexpr int kQuietLogOffset = AV_LOG_TRACE - AV_LOG_QUIET;

inline void quiet_log(AVCodecContext* ctx) { ctx->log_level_offset = kQuietLogOffset; }

}  // namespace kavrix
