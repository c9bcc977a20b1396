#include "record/encoders.h"

#include "common/capture_options.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace kavrix {

std::vector<const AVCodec*> video_encoder_candidates() {
  std::vector<const AVCodec*> list;
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (x264) list.push_back(x264);
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it)) {
    if (codec == x264 || !av_codec_is_encoder(codec) || codec->id != AV_CODEC_ID_H264) continue;
    if (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) continue;
    list.push_back(codec);
  }
  if (const AVCodec* mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4)) list.push_back(mpeg4);
  return list;
}

namespace {

// Appends the non-experimental encoders of `id`, its default one first.
void add_encoders(AVCodecID id, std::vector<const AVCodec*>* list) {
  std::vector<const AVCodec*> found;
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it)) {
    if (!av_codec_is_encoder(codec) || codec->id != id) continue;
    if (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) continue;
    found.push_back(codec);
  }
  const auto at = std::find(found.begin(), found.end(), avcodec_find_encoder(id));
  if (at != found.end()) std::rotate(found.begin(), at, at + 1);
  list->insert(list->end(), found.begin(), found.end());
}

// 1: the container says it takes `id`; 0: it says it does not; negative:
// it cannot tell (the header then decides).
int container_answer(const AVOutputFormat* format, AVCodecID id) {
  return avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL);
}

}  // namespace

std::vector<const AVCodec*> video_encoder_candidates_for(const AVOutputFormat* format) {
  std::vector<const AVCodec*> usual = video_encoder_candidates();
  for (const AVCodec* codec : usual) {
    if (container_answer(format, codec->id) != 0) return usual;
  }
  // Hardware encoders come after libvpx, the default; they fail without
  // their device and the next one is tried.
  std::vector<const AVCodec*> vpx;
  for (AVCodecID id : {AV_CODEC_ID_VP9, AV_CODEC_ID_VP8}) {
    if (container_answer(format, id) > 0) add_encoders(id, &vpx);
  }
  return vpx.empty() ? usual : vpx;
}

namespace {

// Encoder threads by picture size: the fewest that encode a frame well
// inside a 60 fps interval next to the grab and the conversion, since each
// one more costs CPU. Measured (libx264 ultrafast/zerolatency, 8000 kbit/s,
// a moving window and scrolling text on a still desktop; median ms per frame,
// then CPU ms per frame, the range of three runs on 10 of 15 processors while
// other builds ran; slice threads):
//   1280x720:   1 thread 2.2-5.0 / 2.3-5.1   2: 2.2-2.9 / 3.3-3.8   4: 1.6-2.2 / 4.1-5.2
//   1920x1080:  1: 5.9-10.2 / 6.1-9.5   2: 3.7-6.0 / 5.9-9.1   4: 2.8-4.4 / 7.3-11.2
//   2560x1440:  1: 10.1-10.6 / 10.9-11.3   2: 6.6-9.9 / 11.1-16.0   4: 5.3-7.1 / 13.8-17.0
//   3840x2160:  1: 21.6-24.9 / 22-30   2: 15.5-21.9 / 24-35   4: 11.1-12.2 / 29-31
//               6: 10.2-12.6 / 33-38   8: 15.2-19.2 / 32-39
// Past four a frame gets slower again. On two processors (taskset -c 0,1)
// threads beyond the processors buy nothing dependable (3840x2160: 2 threads
// 18.9-21.5 ms, 4: 14.3-24.1 ms), so the count is capped at the processors
// the process may run on.
//
// With more than one thread libx264 runs frame threads instead of the
// zerolatency tune's slice threads: each thread encodes a frame of its own,
// and a frame is handed over while the one before is still being encoded, so
// encoding runs beside the capture thread's grab and conversion. The tune's
// other settings stay (no B-frames, no lookahead); packets come a few frames
// later, which a file does not mind. Headless recordings of 3 s (the pattern
// drawn on the capture thread), pictures kept of 179 slots, three runs each,
// slice threads then frame threads:
//   3840x2160 at 60 fps: 99-104 / 115-135; on two processors 64-77 / 93-103
//   2560x1440 at 60 fps, two processors: 137-148 / 171-177
//   1920x1080 at 60 fps, two processors: 175-178 / 179 (152-170 when busier)
// and in a loop with 7 ms of other work per frame, 3840x2160 reached 47-49
// frames per second on 4 slice threads and 55-56 on 4 frame threads; on two
// processors 31 and 55 with two threads.
constexpr int64_t kOneThreadPixels = 1280 * 720;
constexpr int64_t kTwoThreadsPixels = 1920 * 1080;
constexpr int kMaxVideoEncoderThreads = 4;

}  // namespace

int video_encoder_threads(int32_t width, int32_t height, int processors) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const int wanted = pixels <= kOneThreadPixels    ? 1
                     : pixels <= kTwoThreadsPixels ? 2
                                                   : kMaxVideoEncoderThreads;
  return std::max(1, std::min(wanted, processors));
}

namespace {

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The colours the converter produces (BT.601 matrix, limited range). Players
// that guess from the size take HD video as BT.709, which shifts saturated
// colours by tens of levels; with the tags in the encoder context they reach
// the H.264 VUI and the container.
void tag_bt601_limited(AVCodecContext* ctx) {
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_primaries = AVCOL_PRI_SMPTE170M;
  ctx->color_trc = AVCOL_TRC_SMPTE170M;
  ctx->color_range = AVCOL_RANGE_MPEG;
}

// libvpx for live capture: the realtime deadline at speed step 8 (for VP9
// the fastest that FFmpeg 5.1 takes), no look-ahead so that each picture's
// packet comes right away, and
// for VP9 the threads working on rows and on tile columns (one column per
// thread; the picture must be at least 256 pixels wide per column).
// Options that another encoder of these codecs does not know are refused
// by it harmlessly.
void set_realtime_vpx(AVCodecContext* ctx, AVCodecID id, int threads, const VpxSpeed& speed) {
  ctx->gop_size = kVpxKeyframeSeconds * ctx->framerate.num;
  ctx->max_b_frames = 0;
  (void)av_opt_set(ctx->priv_data, "deadline", speed.deadline, 0);
  (void)av_opt_set_int(ctx->priv_data, "lag-in-frames", 0, 0);
  (void)av_opt_set_int(ctx->priv_data, "cpu-used", speed.cpu_used, 0);
  if (id == AV_CODEC_ID_VP9) {
    (void)av_opt_set_int(ctx->priv_data, "row-mt", 1, 0);
    int columns_log2 = 0;
    while ((2 << columns_log2) <= threads && ctx->width >= (256 << (columns_log2 + 1))) {
      ++columns_log2;
    }
    (void)av_opt_set_int(ctx->priv_data, "tile-columns", columns_log2, 0);
  }
}

// What an encoder's private options make of `name` set to `value`. An
// option that cannot take the value makes FFmpeg print "Unable to parse
// option value" through the encoder's private object, which the quiet level
// of the codec context does not reach: so the value is checked here first.
enum class OptionFit { absent, takes, refuses };

OptionFit option_fit(const AVCodec* codec, const char* name, const char* value) {
  const AVClass* priv = codec->priv_class;
  if (!priv) return OptionFit::absent;
  const AVOption* option =
      av_opt_find2(&priv, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ, nullptr);
  if (!option) return OptionFit::absent;
  if (option->type == AV_OPT_TYPE_STRING) return OptionFit::takes;
  if (!option->unit) return OptionFit::refuses;
  for (const AVOption* o = priv->option; o && o->name; ++o) {
    if (o->type == AV_OPT_TYPE_CONST && o->unit && std::strcmp(o->unit, option->unit) == 0 &&
        std::strcmp(o->name, value) == 0) {
      return OptionFit::takes;
    }
  }
  return OptionFit::refuses;
}

// libx264's speed settings (see above), where the encoder has them.
constexpr const char* kH264Options[][2] = {{"preset", "ultrafast"}, {"tune", "zerolatency"}};

// FFmpeg's own limit on picture sizes (av_image_check_size), checked before
// an encoder is opened: a refusal there prints through a logging object of
// its own, past the codec context's quiet level.
bool picture_size_fits(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  return (static_cast<uint64_t>(width) + 128) * (static_cast<uint64_t>(height) + 128) <
         static_cast<uint64_t>(INT_MAX / 8);
}

CodecContextPtr try_video_encoder(const AVCodec* codec, const VideoEncoderSettings& s,
                                  int* error_code) {
  if (codec->id == AV_CODEC_ID_H264 && !takes_h264_options(codec)) {
    *error_code = AVERROR(ENOSYS);
    return nullptr;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    *error_code = AVERROR(ENOMEM);
    return nullptr;
  }
  quiet_log(ctx.get());
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->time_base = AVRational{1, s.fps};
  ctx->framerate = AVRational{s.fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  tag_bt601_limited(ctx.get());
  ctx->bit_rate = s.bit_rate;
  // A key picture at least every two seconds: a file cut off anywhere plays
  // from its start up to its last whole fragment, and seeks land near.
  ctx->gop_size = kKeyframeIntervalSeconds * s.fps;
  const int threads = video_encoder_threads(s.width, s.height, usable_processors());
  ctx->thread_count = threads;
  if (s.global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const bool preset_named = s.preset && s.preset[0];
  if (codec->id == AV_CODEC_ID_H264 && ctx->priv_data) {
    // An encoder without these options is opened with its own.
    for (const auto& [name, value] : kH264Options) {
      const char* wanted = preset_named && std::strcmp(name, "preset") == 0 ? s.preset : value;
      if (option_fit(codec, name, wanted) == OptionFit::takes) {
        (void)av_opt_set(ctx->priv_data, name, wanted, 0);
      }
    }
    // Constant quality: libx264 rates by "crf" only without a bit rate.
    if (s.crf >= 0 && option_fit(codec, "crf", "") != OptionFit::absent) {
      ctx->bit_rate = 0;
      (void)av_opt_set_int(ctx->priv_data, "crf", s.crf, 0);
    }
    if (threads > 1 && option_fit(codec, "x264-params", "") == OptionFit::takes) {
      // Frame threads (see above). Only libx264 knows this option; other
      // encoders keep their own threading.
      (void)av_opt_set(ctx->priv_data, "x264-params", "sliced-threads=0", 0);
    }
  }
  if ((codec->id == AV_CODEC_ID_VP9 || codec->id == AV_CODEC_ID_VP8) && ctx->priv_data) {
    set_realtime_vpx(ctx.get(), codec->id, threads,
                     vpx_speed_for(preset_named ? preset_index(s.preset) : -1));
    if (s.crf >= 0 && option_fit(codec, "crf", "") != OptionFit::absent) {
      // VP9 without a bit rate encodes at the constant quality alone; VP8
      // takes crf as the floor of a constrained quality and keeps the rate.
      if (codec->id == AV_CODEC_ID_VP9) ctx->bit_rate = 0;
      (void)av_opt_set_int(ctx->priv_data, "crf", s.crf, 0);
    }
  }
  const int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) {
    *error_code = rc;
    return nullptr;
  }
  return ctx;
}

// The silent track's encoder: stereo `sample_fmt` at `rate` Hz and
// kAudioBitRate.
CodecContextPtr try_audio_encoder(const AVCodec* codec, int rate, AVSampleFormat sample_fmt,
                                  bool global_header, int* error_code) {
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    *error_code = AVERROR(ENOMEM);
    return nullptr;
  }
  quiet_log(ctx.get());
  if (int rc = set_stereo_layout(&ctx->ch_layout); rc < 0) {
    *error_code = rc;
    return nullptr;
  }
  ctx->sample_rate = rate;
  ctx->time_base = AVRational{1, rate};
  ctx->sample_fmt = sample_fmt;
  ctx->bit_rate = kAudioBitRate;
  if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) {
    *error_code = rc;
    return nullptr;
  }
  return ctx;
}

}  // namespace

VpxSpeed vpx_speed_for(int preset_index) {
  if (preset_index < 0) return {"realtime", 8};
  if (preset_index <= 3) return {"realtime", 8 - preset_index};
  if (preset_index <= 8) return {"good", 8 - preset_index};
  return {"best", 0};
}

bool takes_h264_options(const AVCodec* codec) {
  for (const auto& [name, value] : kH264Options) {
    if (option_fit(codec, name, value) == OptionFit::refuses) return false;
  }
  return true;
}

CodecContextPtr open_video_encoder(const std::vector<const AVCodec*>& candidates,
                                   const VideoEncoderSettings& settings, int* error_code) {
  *error_code = AVERROR(ENOENT);
  if (!picture_size_fits(settings.width, settings.height)) {
    *error_code = AVERROR(EINVAL);
    return nullptr;
  }
  for (const AVCodec* codec : candidates) {
    // A hardware encoder without its device fails here; the next one may do.
    if (CodecContextPtr ctx = try_video_encoder(codec, settings, error_code)) return ctx;
  }
  return nullptr;
}

CodecContextPtr open_audio_encoder(bool global_header, int* error_code, int rate) {
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!aac) {
    *error_code = AVERROR_ENCODER_NOT_FOUND;
    return nullptr;
  }
  return try_audio_encoder(aac, rate, AV_SAMPLE_FMT_FLTP, global_header, error_code);
}

void KeyframeSpacing::mark(const AVCodecContext* encoder, AVFrame* frame, int64_t pts) {
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  const bool vpx = encoder->codec_id == AV_CODEC_ID_VP9 || encoder->codec_id == AV_CODEC_ID_VP8;
  if (!vpx && !every_codec_) return;
  const int64_t period = av_rescale_q(vpx ? kVpxKeyframeSeconds : kKeyframeIntervalSeconds,
                                      AVRational{1, 1}, encoder->time_base);
  if (started_ && pts >= last_key_pts_ && pts - last_key_pts_ < period) return;
  frame->pict_type = AV_PICTURE_TYPE_I;
  started_ = true;
  last_key_pts_ = pts;
}

namespace {

// The rate for the silent track: 44100 Hz where the encoder takes it, else
// the highest rate it lists (48000 for Opus).
int silent_track_rate(const AVCodec* codec) {
  if (!codec->supported_samplerates) return kAudioSampleRate;
  int best = 0;
  for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
    if (*r == kAudioSampleRate) return kAudioSampleRate;
    best = std::max(best, *r);
  }
  return best > 0 ? best : kAudioSampleRate;
}

CodecContextPtr try_opus_encoder(const AVCodec* codec, bool global_header, int* error_code) {
  const AVSampleFormat sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  return try_audio_encoder(codec, silent_track_rate(codec), sample_fmt, global_header, error_code);
}

}  // namespace

CodecContextPtr open_audio_encoder_for(const AVOutputFormat* format, bool global_header,
                                       int* error_code, int rate) {
  if (container_answer(format, AV_CODEC_ID_AAC) != 0 ||
      container_answer(format, AV_CODEC_ID_OPUS) <= 0) {
    return open_audio_encoder(global_header, error_code, rate);
  }
  *error_code = AVERROR_ENCODER_NOT_FOUND;
  std::vector<const AVCodec*> opus;
  add_encoders(AV_CODEC_ID_OPUS, &opus);
  for (const AVCodec* codec : opus) {
    if (CodecContextPtr ctx = try_opus_encoder(codec, global_header, error_code)) return ctx;
  }
  return nullptr;
}

FramePtr make_silent_audio_frame(const AVCodecContext* audio) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->nb_samples = audio->frame_size > 0 ? audio->frame_size : kDefaultAudioFrameSamples;
  frame->format = audio->sample_fmt;
  frame->sample_rate = audio->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &audio->ch_layout) < 0) return nullptr;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  // Zero bytes are 0.0 samples in planar float: silence. Never written again.
  av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channel_count(audio),
                         audio->sample_fmt);
  return frame;
}

}  // namespace kavrix
