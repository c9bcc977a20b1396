// The recording's encoders: the H.264 / MPEG-4 candidate chain for video
// (VP9 / VP8 for containers that hold neither, such as WebM) and the silent
// stereo track (AAC, or Opus where the container takes no AAC).
#pragma once

#include <cstdint>
#include <vector>

#include "record/ffmpeg_compat.h"

namespace kavrix {

constexpr int kAudioSampleRate = 44100;
constexpr int64_t kAudioBitRate = 128000;
constexpr int kDefaultAudioFrameSamples = 1024;
// Longest distance between two key pictures.
constexpr int kKeyframeIntervalSeconds = 2;

struct VideoEncoderSettings {
  int32_t width;
  int32_t height;
  int32_t fps;
  int64_t bit_rate;    // bit/s
  bool global_header;  // the container wants codec headers out of band
  // Constant quality ("crf", 0 to 51 for libx264, 0 to 63 for VP9) in
  // place of the bit rate where the encoder has it (libx264, libvpx);
  // -1: the bit rate. Other encoders keep the bit rate.
  int32_t crf = -1;
  // A name of kPresetNames, or "" (or null) for the speed used otherwise
  // (libx264 "ultrafast", VP9 realtime at cpu-used 8). libx264 takes the
  // name as its preset; libvpx maps it onto deadline and cpu-used
  // (vpx_speed_for).
  const char* preset = "";
};

// libvpx's speed for a step of kPresetNames (an index; -1 for none): the
// "realtime" deadline at cpu-used 8, 7, 6, 5 for ultrafast to faster,
// "good" at 4, 3, 2, 1, 0 for fast to veryslow, "best" at 0 for placebo.
struct VpxSpeed {
  const char* deadline;
  int cpu_used;
};
VpxSpeed vpx_speed_for(int preset_index);

// The video encoders to try, in order: "libx264", every other H.264 encoder,
// then the MPEG-4 Part 2 encoder. Experimental encoders are left out.
std::vector<const AVCodec*> video_encoder_candidates();

// The candidates for the container `format`: video_encoder_candidates(),
// unless the container's codec check (avformat_query_codec) rules out every
// codec of that list and says it takes VP9 or VP8 (WebM, IVF); then the VP9
// and after them the VP8 encoders that it takes.
std::vector<const AVCodec*> video_encoder_candidates_for(const AVOutputFormat* format);

// Keyframes of VP9 and VP8 at most this many seconds apart.
constexpr int kVpxKeyframeSeconds = 2;

// Keeps the keyframes of a VP9 or VP8 stream at most kVpxKeyframeSeconds
// apart on the time line, also where pictures were dropped (the encoder's
// own keyframe distance counts pictures, not time). Other codecs are left
// to their encoder, unless `every_codec`: a variable frame rate leaves out
// every picture that did not change, so the encoder's count of pictures
// says nothing about time there, and the first picture after a still
// stretch of kKeyframeIntervalSeconds or more is a key picture whatever the
// codec.
class KeyframeSpacing {
 public:
  explicit KeyframeSpacing(bool every_codec = false) : every_codec_(every_codec) {}

  // Sets frame->pict_type for the picture of `pts` (in the encoder's time
  // base) before it is sent: I when a keyframe is due, else none.
  void mark(const AVCodecContext* encoder, AVFrame* frame, int64_t pts);

 private:
  bool every_codec_ = false;
  bool started_ = false;
  int64_t last_key_pts_ = 0;
};

// Encoder threads for a width x height picture: 1 up to 1280x720, 2 up to
// 1920x1080, 4 above, never more than `processors`.
int video_encoder_threads(int32_t width, int32_t height, int processors);

// Opens the first candidate that accepts `settings` (YUV 4:2:0, time base
// 1/fps, BT.601 limited range, a key picture at least every
// kKeyframeIntervalSeconds) with video_encoder_threads() threads for the
// processors the process may run on. Every H.264 candidate gets preset
// "ultrafast" and tune "zerolatency"; libx264 with more than one thread runs
// them as frame threads. VP9 and VP8 (libvpx) encode in real time (deadline
// "realtime", the fastest speed steps, row threads and tile columns for VP9,
// no look-ahead) with a keyframe at least every kVpxKeyframeSeconds. Gives null when none opens;
// `*error_code` then holds the last failure (AVERROR(ENOENT) for an empty list).
// Whether an H.264 encoder can take libx264's speed settings (preset
// ultrafast, tune zerolatency): true for encoders without such options. One
// that has them but not these values (a hardware encoder's own presets) is
// passed over by open_video_encoder, which never tries a setting that FFmpeg
// would refuse out loud.
bool takes_h264_options(const AVCodec* codec);

CodecContextPtr open_video_encoder(const std::vector<const AVCodec*>& candidates,
                                   const VideoEncoderSettings& settings, int* error_code);

// The AAC encoder, opened for `rate` Hz (44100 for the silent track, 48000
// for captured sound) stereo planar float at 128 kbit/s; null when there is
// none or it does not open.
CodecContextPtr open_audio_encoder(bool global_header, int* error_code,
                                   int rate = kAudioSampleRate);

// The silent track's encoder for the container `format`: the AAC encoder as
// above, unless the container's codec check rules AAC out and says it takes
// Opus (WebM); then the first Opus encoder that opens, for stereo at 48000
// Hz (the rate Opus encodes) at 128 kbit/s. Null when there is none;
// `*error_code` then tells why. `rate` is the AAC encoder's.
CodecContextPtr open_audio_encoder_for(const AVOutputFormat* format, bool global_header,
                                       int* error_code, int rate = kAudioSampleRate);

// One frame of silence for `audio`: its frame size (1024 samples when it
// reports none), format and layout, every plane zero.
FramePtr make_silent_audio_frame(const AVCodecContext* audio);

}  // namespace kavrix
