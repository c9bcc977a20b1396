/*
 * Decodes a file's audio with libavformat and libavcodec into one mono run of floats, then
 * measures tones in that run. decode_sound() returns early with `error` set and `ok` still false
 * when a setup step fails. tone_amplitude() works from the samples, rate and start time it stored,
 * and loudest_frequency() calls that once per candidate frequency.
 */
#include "audio_decode.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kavrix_test {

namespace {

struct InputClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Planar formats keep one array per channel; interleaved ones share the first, so in stereo, i = 3
// of channel 1 is element 7. Dividing by 32768 maps 16-bit samples to -1.0 up to just under 1.0.
float sample_at(const AVFrame* f, int channel, int i) {
  const int channels = f->ch_layout.nb_channels;
  switch (f->format) {
    case AV_SAMPLE_FMT_FLTP:
      return reinterpret_cast<const float*>(f->extended_data[channel])[i];
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(f->extended_data[0])[i * channels + channel];
    case AV_SAMPLE_FMT_S16P:
      return reinterpret_cast<const int16_t*>(f->extended_data[channel])[i] / 32768.0f;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * channels + channel] / 32768.0f;
    default:
      return 0.0f;
  }
}

}  // namespace

DecodedSound decode_sound(const std::string& path) {
  DecodedSound out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr) < 0) {
    out.error = "cannot open " + path;
    return out;
  }
  // Owned only from here: a failed avformat_open_input leaves nothing to close.
  std::unique_ptr<AVFormatContext, InputClose> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    out.error = "no stream info";
    return out;
  }
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    out.error = "no audio stream";
    return out;
  }
  AVStream* stream = input->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!codec || !decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
    out.error = "no decoder";
    return out;
  }
  // The packets' time base, as a player sets it: the decoder moves a frame's
  // time by the samples it leaves out at the start (a priming that the
  // stream's header or an edit list names).
  decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    out.error = "no decoder";
    return out;
  }
  out.codec = codec->name;
  out.sample_rate = decoder->sample_rate;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  bool first = true;
  // One packet may give no frame or several, so this receives until the decoder has no more to
  // give. Only the first frame sets the start time.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      if (first) {
        const int64_t pts = frame->best_effort_timestamp;
        // Ticks to seconds: 1024 in a time base of 1/48000 is about 0.021 s.
        out.start_s = pts == AV_NOPTS_VALUE ? 0 : pts * av_q2d(stream->time_base);
        first = false;
      }
      const int channels = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += sample_at(frame.get(), c, i);
        out.samples.push_back(channels ? sum / channels : 0.0f);
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      (void)avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    // Packets of other streams hold a reference too, so this stays outside the test.
    av_packet_unref(packet.get());
  }
  (void)avcodec_send_packet(decoder.get(), nullptr);
  // The null packet starts the decoder's flush; this collects the frames it still held back.
  drain();
  out.ok = true;
  return out;
}

double tone_amplitude(const DecodedSound& sound, double hz, double from_s, double length_s) {
  // `from_s` is on the file's time line: 1.0 s with a start of 0.5 s at 48000 Hz is index 24000. A
  // time before the first sample becomes index 0.
  const auto begin = static_cast<std::size_t>(std::max(0.0, (from_s - sound.start_s) * sound.sample_rate));
  auto n = static_cast<std::size_t>(length_s * sound.sample_rate);
  if (begin >= sound.samples.size()) return 0;
  n = std::min(n, sound.samples.size() - begin);
  if (n < 2) return 0;
  const double w = 2.0 * M_PI * hz / sound.sample_rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, window_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (n - 1));
    window_sum += hann;
    const double s = sound.samples[begin + i] * hann + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A sine of amplitude A gives a magnitude near A * window_sum / 2, so 600 with a window sum of
  // 2400 gives 0.5. Rounding can push the power slightly below zero, hence the max before the
  // root.
  return 2.0 * std::sqrt(std::max(0.0, power)) / window_sum;
}

double loudest_frequency(const DecodedSound& sound, double from_s, double length_s, double low_hz,
                         double high_hz, double step_hz) {
  double best = 0, best_hz = 0;
  for (double hz = low_hz; hz <= high_hz; hz += step_hz) {
    const double a = tone_amplitude(sound, hz, from_s, length_s);
    // Strictly greater, so the lower frequency wins a tie, and the result is 0 when nothing
    // measures above zero, as with a start past the end.
    if (a > best) {
      best = a;
      best_hz = hz;
    }
  }
  return best_hz;
}

}  // namespace kavrix_test
