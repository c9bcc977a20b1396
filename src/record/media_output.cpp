#include "record/media_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "record/chapters.h"
#include "record/encoders.h"
#include "record/mp4_finishing.h"
#include "record/replay_buffer.h"
#include "common/file_size.h"

namespace kavrix {

namespace {

constexpr std::size_t kUrlSize = 1040;  // "file:" + a 1023-byte path
constexpr char kLocalFilesOnly[] = "file";
constexpr int kFrameAlignment = 32;
// The longest stretch of a recording that a crash of the host can take with
// it: fragments (MP4, MOV) and clusters (Matroska) close after this long and
// go to the file at once.
constexpr int64_t kFragmentMicroseconds = 1000000;
constexpr char kClusterMilliseconds[] = "1000";

bool has_private_option(const AVFormatContext* ctx, const char* name) {
  return ctx->priv_data &&
         av_opt_find(ctx->priv_data, name, nullptr, 0, AV_OPT_SEARCH_CHILDREN) != nullptr;
}

// Options for the header that make the container safe against a crash, for
// the containers that know them: the MP4 family (those that the stop turns
// into regular files again) writes fragments (its index
// only at the end otherwise, so a cut file would not play at all), with the
// first index written once the first fragment is cut, when the streams'
// start times are known, so that the edit lists can still trim the audio
// encoder's priming; Matroska closes its clusters sooner. Gives whether the
// file is fragmented.
bool add_crash_safe_options(const AVFormatContext* ctx, AVDictionary** opts) {
  if (finishes_to_regular_file(ctx->oformat) && has_private_option(ctx, "frag_duration")) {
    av_dict_set_int(opts, "frag_duration", kFragmentMicroseconds, 0);
    av_dict_set(opts, "movflags", "+empty_moov+delay_moov+default_base_moof", 0);
    return true;
  }
  if (has_private_option(ctx, "cluster_time_limit")) {
    av_dict_set(opts, "cluster_time_limit", kClusterMilliseconds, 0);
  } else if (has_private_option(ctx, "movflags")) {
    // The rest of the family (ISMV fragments of its own accord) waits for
    // the streams' start times too; without it, the audio's priming makes
    // the muxer complain on standard error.
    av_dict_set(opts, "movflags", "+delay_moov", 0);
  }
  return false;
}

// Whether the container's own codec check rules `codec` out (it gives 0;
// it gives a negative code where it cannot tell, and the header decides).
// A container that cannot tell, has no audio codec and names another video
// codec as its own (GIF, the raw streams of other codecs) holds only that
// codec.
bool refuses_codec(const AVOutputFormat* format, AVCodecID codec) {
  const int answer = avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL);
  if (answer == 0) return true;
  if (answer > 0 || avcodec_get_type(codec) != AVMEDIA_TYPE_VIDEO) return false;
  return format->audio_codec == AV_CODEC_ID_NONE && format->video_codec != AV_CODEC_ID_NONE &&
         format->video_codec != codec;
}

}  // namespace

bool local_file_url(const char* path, char* url, std::size_t size) {
  const int n = std::snprintf(url, size, "file:%s", path);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

namespace {

// "CALL failed: CODE (what the code means)", as the reports give it.
void describe_failure(char* out, std::size_t size, const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_make_error_string(text, sizeof text, code);
  std::snprintf(out, size, "%s failed: %d (%s)", what, code, text);
}

}  // namespace

bool MediaOutput::fail(char* error, std::size_t error_size, const char* what, int code) {
  describe_failure(error, error_size, what, code);
  remove_file_ = file_created_;
  release();
  return false;
}

bool MediaOutput::open(const char* path, const OutputSettings& settings, char* error,
                       std::size_t error_size) {
  close();
  write_error_code_ = 0;
  write_error_[0] = '\0';
  fragmented_ = false;
  file_identity_ = {};
  format_ = nullptr;
  audio_lead_ = 0;
  audio_frame_samples_ = 0;
  whole_bytes_ = -1;
  std::snprintf(path_, sizeof path_, "%s", path);
  width_ = settings.width;
  height_ = settings.height;
  variable_frame_rate_ = settings.variable_frame_rate;
  keyframes_ = KeyframeSpacing(settings.variable_frame_rate);
  last_slot_ = -1;
  last_sent_slot_ = -1;
  memory_only_ = path[0] == '\0';

  char url[kUrlSize];
  if (!local_file_url(path, url, sizeof url)) {
    return fail(error, error_size, "avformat_alloc_output_context2", AVERROR(ENAMETOOLONG));
  }

  // The container follows from the name's extension, which the prefix keeps.
  // It is looked up first: for a name it cannot place, the allocation would
  // log through the format context, whose messages cannot be quieted. An
  // output into memory encodes as for an MP4 file, with no muxer at all.
  const AVOutputFormat* format = memory_only_ ? av_guess_format("mp4", nullptr, nullptr)
                                              : av_guess_format(nullptr, url, nullptr);
  if (!format) return fail(error, error_size, "avformat_alloc_output_context2", AVERROR(EINVAL));
  int rc = 0;
  if (!memory_only_) {
    AVFormatContext* raw = nullptr;
    rc = avformat_alloc_output_context2(&raw, format, nullptr, url);
    out_ctx_.reset(raw);
    if (rc < 0 || !out_ctx_) return fail(error, error_size, "avformat_alloc_output_context2", rc);

    // Muxers that open further files (or reopen this one) go through the
    // context's own I/O, which honours this list.
    rc = av_opt_set(out_ctx_.get(), "protocol_whitelist", kLocalFilesOnly, 0);
    if (rc < 0) return fail(error, error_size, "av_opt_set(protocol_whitelist)", rc);

    // Whatever the muxer hands to the file goes out at once (a fragment, a
    // cluster or a packet, by container), not when a buffer fills.
    rc = av_opt_set_int(out_ctx_.get(), "flush_packets", 1, 0);
    if (rc < 0) return fail(error, error_size, "av_opt_set(flush_packets)", rc);
  }

  const int format_flags = format->flags;
  const bool global_header = (format_flags & AVFMT_GLOBALHEADER) != 0;

  // Video: the encoder first, the stream once it has opened, so that a
  // failed candidate leaves nothing behind in the container.
  const VideoEncoderSettings video_settings{settings.width, settings.height, settings.fps,
                                            settings.bit_rate, global_header, settings.crf,
                                            settings.preset};
  video_.encoder = open_video_encoder(video_encoder_candidates_for(format), video_settings, &rc);
  if (!video_.encoder) return fail(error, error_size, "avcodec_open2(video)", rc);
  if (out_ctx_) {
    video_.stream = avformat_new_stream(out_ctx_.get(), nullptr);
    if (!video_.stream) return fail(error, error_size, "avformat_new_stream", AVERROR(ENOMEM));
    rc = avcodec_parameters_from_context(video_.stream->codecpar, video_.encoder.get());
    if (rc < 0) return fail(error, error_size, "avcodec_parameters_from_context", rc);
    video_.stream->time_base = video_.encoder->time_base;
  }

  // Audio is optional: without an AAC encoder, or where it does not open,
  // the recording is video only and the container never sees an audio stream.
  // A container that names no audio codec of its own holds video alone
  // (IVF takes one stream), so it gets no silent track either.
  if (settings.with_audio && format->audio_codec != AV_CODEC_ID_NONE) {
    int audio_rc = 0;
    audio_.encoder =
        open_audio_encoder_for(format, global_header, &audio_rc, settings.audio_sample_rate);
    if (audio_.encoder && !add_audio_stream()) {
      return fail(error, error_size, "avformat_new_stream(audio)", AVERROR(ENOMEM));
    }
  }

  video_.frame.reset(av_frame_alloc());
  if (!video_.frame) return fail(error, error_size, "av_frame_alloc", AVERROR(ENOMEM));
  video_.frame->format = video_.encoder->pix_fmt;
  video_.frame->width = video_.encoder->width;
  video_.frame->height = video_.encoder->height;
  rc = av_frame_get_buffer(video_.frame.get(), kFrameAlignment);
  if (rc < 0) return fail(error, error_size, "av_frame_get_buffer", rc);

  if (!converter_.open(settings.width, settings.height, video_.encoder->pix_fmt)) {
    return fail(error, error_size, "picture converter setup", AVERROR(EINVAL));
  }

  const std::size_t pixel_bytes =
      static_cast<std::size_t>(static_cast<int64_t>(settings.width) * settings.height * 4);
  pixels_.reset(new (std::nothrow) uint8_t[pixel_bytes]);
  if (!pixels_) return fail(error, error_size, "frame buffer allocation", AVERROR(ENOMEM));
  packet_.reset(av_packet_alloc());
  if (!packet_) return fail(error, error_size, "av_packet_alloc", AVERROR(ENOMEM));

  if (memory_only_) {
    header_written_ = true;  // the encoders take pictures from now on
    format_ = format;
    return true;
  }

  // A container that cannot hold a stream's codec says so when the header
  // is written, in a log line of its own that cannot be quieted; where its
  // own codec check already says no, the header is not tried.
  if (refuses_codec(format, video_.encoder->codec_id) ||
      (audio_.stream && refuses_codec(format, audio_.encoder->codec_id))) {
    return fail(error, error_size, "avformat_write_header", AVERROR(EINVAL));
  }

  // The file last: nothing can fail after it but the header.
  if (!(format_flags & AVFMT_NOFILE)) {
    // A FIFO would hold the worker in open() until a reader came, and its
    // stop with it; a socket cannot be opened at all.
    if (names_pipe_or_socket(path)) return fail(error, error_size, "avio_open2", AVERROR(ENXIO));
    // Only a file this open creates is removed again; a name that was there
    // before (a link to a device, say) is left in place.
    struct stat before;
    const bool existed = lstat(path, &before) == 0;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", kLocalFilesOnly, 0);
    rc = avio_open2(&out_ctx_->pb, url, AVIO_FLAG_WRITE, &out_ctx_->interrupt_callback, &opts);
    av_dict_free(&opts);
    if (rc < 0) return fail(error, error_size, "avio_open2", rc);
    file_created_ = !existed;
    struct stat opened;
    if (stat(path, &opened) == 0) file_identity_ = {opened.st_dev, opened.st_ino};
  }
  AVDictionary* header_opts = nullptr;
  const bool fragmented = add_crash_safe_options(out_ctx_.get(), &header_opts);
  rc = avformat_write_header(out_ctx_.get(), &header_opts);
  av_dict_free(&header_opts);
  if (rc < 0) return fail(error, error_size, "avformat_write_header", rc);
  // What the header wrote reaches the file now, so a file that cannot take
  // it fails the set-up (Matroska; the MP4 family writes its first bytes
  // with its first fragment).
  if (out_ctx_->pb) {
    avio_flush(out_ctx_->pb);
    if (out_ctx_->pb->error < 0) {
      return fail(error, error_size, "avformat_write_header", out_ctx_->pb->error);
    }
    whole_bytes_ = avio_tell(out_ctx_->pb);
  }
  header_written_ = true;
  fragmented_ = fragmented;
  format_ = format;
  return true;
}

bool MediaOutput::add_audio_stream() {
  audio_.frame = make_silent_audio_frame(audio_.encoder.get());
  if (!audio_.frame) {
    audio_.encoder.reset();  // no silence to send: go on without audio
    return true;
  }
  audio_frame_samples_ = audio_.frame->nb_samples;
  // In memory the priming stays where the encoder put it, before 0, as in
  // an MP4 file's edit list.
  if (!out_ctx_) return true;
  audio_.stream = avformat_new_stream(out_ctx_.get(), nullptr);
  if (!audio_.stream) return false;
  if (avcodec_parameters_from_context(audio_.stream->codecpar, audio_.encoder.get()) < 0) {
    return false;
  }
  audio_.stream->time_base = audio_.encoder->time_base;
  // The encoder's first packet starts before 0 by its priming. Containers
  // with edit lists (the MP4 family) hide the priming through them. Others
  // would move every stream later by it, the video too; there the priming
  // stays as the track's first samples instead (silence either way), the
  // track starts at 0 with the video, and the schedule counts it.
  if (!has_private_option(out_ctx_.get(), "use_editlist")) {
    audio_lead_ = std::max(0, audio_.encoder->initial_padding);
    audio_.stream->codecpar->initial_padding = 0;
  }
  return true;
}

void MediaOutput::note_write_error(const char* what, int code) {
  if (write_error_code_ != 0) return;  // the first one tells what happened
  write_error_code_ = code;
  describe_failure(write_error_, sizeof write_error_, what, code);
}

AVRational MediaOutput::packet_time_base(const OutputStream& os) const {
  return os.stream ? os.stream->time_base : os.encoder->time_base;
}

bool MediaOutput::attach_replay(std::shared_ptr<ReplayBuffer> replay) {
  if (!replay || !video_.encoder) return false;
  CodecParametersPtr par(avcodec_parameters_alloc());
  if (!par) return false;
  for (OutputStream* os : {&video_, &audio_}) {
    if (!os->encoder || (os == &audio_ && !audio_.frame)) continue;
    // The stream's parameters where there is a stream (the container may
    // have set some of its own), else the encoder's.
    const int rc = os->stream ? avcodec_parameters_copy(par.get(), os->stream->codecpar)
                              : avcodec_parameters_from_context(par.get(), os->encoder.get());
    const ReplayTrack track = os == &video_ ? ReplayTrack::video : ReplayTrack::audio;
    if (rc < 0 || !replay->set_stream(track, par.get(), packet_time_base(*os))) return false;
  }
  replay_ = std::move(replay);
  return true;
}

void MediaOutput::moved_to(const char* path) {
  std::snprintf(path_, sizeof path_, "%s", path);
}

void MediaOutput::check_file_error(const char* what, int rc) {
  AVIOContext* pb = out_ctx_ ? out_ctx_->pb : nullptr;
  // The muxer may hand a refused write on in the I/O context alone.
  if (rc >= 0 && pb && pb->error < 0) rc = pb->error;
  if (rc >= 0) {
    // Every packet goes to the file at once (flush_packets): all up to here
    // is in it, whole.
    if (pb) whole_bytes_ = avio_tell(pb);
    return;
  }
  if (write_error_code_ != 0) return;
  note_write_error(what, rc);
  cut_to_whole_data();
}

void MediaOutput::cut_to_whole_data() {
  // The refused write may have left the start of an MP4 fragment behind,
  // whose index names samples that the file does not hold: players and
  // decoders stumble there. Nothing is written after the error, so the file
  // then ends where its last whole fragment ended. (The blocks of a cut
  // Matroska cluster, or the packets of other containers, read up to the
  // cut as they are.) Only the regular file that open() opened is cut.
  struct stat st;
  if (!fragmented_ || whole_bytes_ < 0) return;
  if (stat(path_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_dev != file_identity_.device || st.st_ino != file_identity_.inode) return;
  if (st.st_size > whole_bytes_) (void)truncate(path_, static_cast<off_t>(whole_bytes_));
}

void MediaOutput::drain_encoder(OutputStream& os) {
  AVPacket* pkt = packet_.get();
  while (avcodec_receive_packet(os.encoder.get(), pkt) >= 0) {
    if (write_error_code_ != 0) {  // the file takes no more
      av_packet_unref(pkt);
      continue;
    }
    // A picture lasts one frame (the encoder's time base is 1/fps). Encoders
    // that leave the duration out would make the MP4 track end where its
    // last picture begins, and the edit list would then hide that picture.
    if (pkt->duration == 0 && os.encoder->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
    if (&os == &audio_ && audio_lead_ > 0) {
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += audio_lead_;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += audio_lead_;
    }
    // The muxer may have replaced the stream's time base in the header.
    av_packet_rescale_ts(pkt, os.encoder->time_base, packet_time_base(os));
    // A packet the replay cannot take (out of memory) is missing there only.
    if (replay_) {
      (void)replay_->add(&os == &video_ ? ReplayTrack::video : ReplayTrack::audio, pkt);
    }
    if (!out_ctx_) {
      av_packet_unref(pkt);
      continue;
    }
    pkt->stream_index = os.stream->index;
    const int rc = av_interleaved_write_frame(out_ctx_.get(), pkt);
    check_file_error("av_interleaved_write_frame", rc);
    av_packet_unref(pkt);
  }
}

void MediaOutput::encode_picture(int64_t pts, const uint8_t* bgra, int stride) {
  ChangedRows whole;
  encode_picture(pts, bgra, stride, whole);
}

void MediaOutput::encode_picture(int64_t pts, const uint8_t* bgra, int stride,
                                 const ChangedRows& changed) {
  if (convert_picture(pts, bgra, stride, changed)) send_picture(pts);
}

bool MediaOutput::convert_picture(int64_t pts, const uint8_t* bgra, int stride,
                                  const ChangedRows& changed) {
  // After a write error the encoder would only make packets to throw away.
  if (!header_written_ || !bgra || write_error_code_ != 0) return false;
  AVFrame* frame = video_.frame.get();
  last_slot_ = pts;
  if (variable_frame_rate_ && converted_) {
    // The picture before goes on showing; close() ends it at the last slot.
    if (changed.unchanged()) return false;
    // A whole read (the grabber's refresh, every two seconds, or a source
    // without damage) is a change only where the converted picture differs.
    if (changed.whole) {
      const WholeRead read = compare_whole_read(bgra, stride);
      if (read == WholeRead::same) return false;
      if (read == WholeRead::differs) {
        std::swap(video_.frame, spare_frame_);
        return true;
      }
      // No spare frame: converted in place below.
    } else {
      // Rows that were reported changed may hold what they held (the same
      // change reported twice, a paint of the same pixels): a change only
      // where the converted rows differ.
      if (av_frame_make_writable(frame) < 0) return false;
      keep_rows(changed.bands);
      converter_.convert_rows(bgra, stride, frame, changed.bands);
      return kept_rows_differ();
    }
  }
  if (!converted_ || !changed.unchanged()) {
    // The encoder may still hold a reference to the last picture; a copy
    // made for that keeps its pixels, which a conversion of some rows needs.
    if (av_frame_make_writable(frame) < 0) return false;
    if (converted_ && !changed.whole) {
      converter_.convert_rows(bgra, stride, frame, changed.bands);
    } else {
      converter_.convert(bgra, stride, frame);
    }
    converted_ = true;
  }
  return true;
}

void MediaOutput::send_converted(int64_t pts) { send_picture(pts); }

namespace {

// The luma rows that a conversion of `bands` may write (PictureConverter's
// convert_rows: whole chroma rows, with a row of chroma either side).
std::vector<RowBand> converted_luma_rows(const std::vector<RowBand>& bands, int height) {
  std::vector<RowBand> rows;
  for (const RowBand& b : bands) {
    const int first = std::max(0, 2 * ((b.first - 1) / 2) - 2);
    const int end = std::min(height, 2 * (b.end / 2 + 1) + 2);
    if (first >= end) continue;
    if (!rows.empty() && first <= rows.back().end) {
      rows.back().end = std::max(rows.back().end, end);
    } else {
      rows.push_back({first, end});
    }
  }
  return rows;
}

// Calls visit(plane, row, bytes) for every row of every plane of `frame` that
// the luma rows `rows` touch.
template <typename Visit>
void for_each_plane_row(const AVFrame* frame, const std::vector<RowBand>& rows, Visit&& visit) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    const bool chroma = desc && plane > 0 && plane < 3;
    const int shift_h = chroma ? desc->log2_chroma_h : 0;
    const int plane_rows = AV_CEIL_RSHIFT(frame->height, shift_h);
    const int width = chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
    const int bytes = std::min(width * (desc ? desc->comp[0].step : 1), frame->linesize[plane]);
    for (const RowBand& r : rows) {
      const int end = std::min(plane_rows, AV_CEIL_RSHIFT(r.end, shift_h));
      for (int y = r.first >> shift_h; y < end; ++y) visit(plane, y, bytes);
    }
  }
}

}  // namespace

void MediaOutput::keep_rows(const std::vector<RowBand>& bands) {
  const AVFrame* frame = video_.frame.get();
  kept_rows_bands_ = converted_luma_rows(bands, frame->height);
  kept_rows_.clear();
  for_each_plane_row(frame, kept_rows_bands_, [&](int plane, int y, int bytes) {
    const uint8_t* row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
    kept_rows_.insert(kept_rows_.end(), row, row + bytes);
  });
}

bool MediaOutput::kept_rows_differ() const {
  const AVFrame* frame = video_.frame.get();
  std::size_t at = 0;
  bool differs = false;
  for_each_plane_row(frame, kept_rows_bands_, [&](int plane, int y, int bytes) {
    if (differs) return;
    const uint8_t* row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
    differs = at + static_cast<std::size_t>(bytes) > kept_rows_.size() ||
              std::memcmp(row, kept_rows_.data() + at, static_cast<std::size_t>(bytes)) != 0;
    at += static_cast<std::size_t>(bytes);
  });
  return differs;
}

MediaOutput::WholeRead MediaOutput::compare_whole_read(const uint8_t* bgra, int stride) {
  AVFrame* spare = spare_frame_.get();
  if (!spare) {
    spare_frame_.reset(av_frame_alloc());
    spare = spare_frame_.get();
    if (!spare) return WholeRead::unknown;
  }
  // The encoder may hold the spare's buffers still (it was the picture
  // before the last): new ones then, nothing of the old is needed.
  if (!spare->buf[0] || !av_frame_is_writable(spare)) {
    av_frame_unref(spare);
    spare->format = video_.frame->format;
    spare->width = video_.frame->width;
    spare->height = video_.frame->height;
    if (av_frame_get_buffer(spare, kFrameAlignment) < 0) {
      spare_frame_.reset();
      return WholeRead::unknown;
    }
  }
  converter_.convert(bgra, stride, spare);
  const AVFrame* kept = video_.frame.get();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(kept->format));
  for (int plane = 0; plane < 4 && kept->data[plane]; ++plane) {
    const bool chroma = desc && plane > 0 && plane < 3;
    const int rows = chroma ? AV_CEIL_RSHIFT(kept->height, desc->log2_chroma_h) : kept->height;
    const int width = chroma ? AV_CEIL_RSHIFT(kept->width, desc->log2_chroma_w) : kept->width;
    const int bytes = std::min({width, kept->linesize[plane], spare->linesize[plane]});
    for (int y = 0; y < rows; ++y) {
      if (std::memcmp(kept->data[plane] + static_cast<std::ptrdiff_t>(y) * kept->linesize[plane],
                      spare->data[plane] + static_cast<std::ptrdiff_t>(y) * spare->linesize[plane],
                      static_cast<std::size_t>(bytes)) != 0) {
        return WholeRead::differs;
      }
    }
  }
  return WholeRead::same;
}

void MediaOutput::send_picture(int64_t pts) {
  AVFrame* frame = video_.frame.get();
  frame->pts = pts;
  keyframes_.mark(video_.encoder.get(), frame, pts);
  last_sent_slot_ = pts;
  if (avcodec_send_frame(video_.encoder.get(), frame) >= 0) drain_encoder(video_);
}

void MediaOutput::encode_silence(int64_t pts) {
  if (!header_written_ || !audio_.frame || write_error_code_ != 0) return;
  audio_.frame->pts = pts;
  if (avcodec_send_frame(audio_.encoder.get(), audio_.frame.get()) >= 0) drain_encoder(audio_);
}

void MediaOutput::encode_samples(int64_t pts, const float* samples) {
  if (!header_written_ || !audio_.frame || write_error_code_ != 0) return;
  if (!samples_frame_) {
    samples_frame_ = make_silent_audio_frame(audio_.encoder.get());
    if (!samples_frame_) return;  // out of memory: this frame is lost
  }
  AVFrame* frame = samples_frame_.get();
  if (av_frame_make_writable(frame) < 0) return;
  const int n = frame->nb_samples;
  const int channels = frame->ch_layout.nb_channels;
  for (int c = 0; c < channels; ++c) {
    const int from = c < 2 ? c : 1;
    for (int i = 0; i < n; ++i) {
      const float v = std::clamp(samples[i * 2 + from], -1.0f, 1.0f);
      switch (frame->format) {
        case AV_SAMPLE_FMT_FLTP:
          reinterpret_cast<float*>(frame->extended_data[c])[i] = v;
          break;
        case AV_SAMPLE_FMT_FLT:
          reinterpret_cast<float*>(frame->extended_data[0])[i * channels + c] = v;
          break;
        case AV_SAMPLE_FMT_S16P:
          reinterpret_cast<int16_t*>(frame->extended_data[c])[i] =
              static_cast<int16_t>(std::lrint(v * 32767.0f));
          break;
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(frame->extended_data[0])[i * channels + c] =
              static_cast<int16_t>(std::lrint(v * 32767.0f));
          break;
        default:
          break;  // another format stays silent
      }
    }
  }
  frame->pts = pts;
  if (avcodec_send_frame(audio_.encoder.get(), frame) >= 0) drain_encoder(audio_);
}

void MediaOutput::close() {
  if (header_written_ && write_error_code_ == 0) {
    // A variable frame rate left the last slots out, the picture before them
    // unchanged: it is sent once more at the last one, which the file's
    // length counts (the end of that slot), as with a constant rate.
    if (variable_frame_rate_ && converted_ && last_slot_ > last_sent_slot_) {
      send_picture(last_slot_);
    }
  }
  if (header_written_ && write_error_code_ == 0) {
    (void)avcodec_send_frame(video_.encoder.get(), nullptr);
    drain_encoder(video_);
    if (audio_.frame) {
      (void)avcodec_send_frame(audio_.encoder.get(), nullptr);
      drain_encoder(audio_);
    }
  }
  release();
}

void MediaOutput::release() {
  converted_ = false;
  // Errors count from a written header on; before it open() reports them.
  const bool written = header_written_;
  // The trailer is tried after a write error too; only the first error is
  // kept, so its own failure then goes unreported.
  if (written && out_ctx_) {
    // Matroska and WebM write the chapters with the trailer.
    if (!chapters_.empty() && !fragmented_) {
      (void)add_chapters(out_ctx_.get(), chapters_, chapters_end_ms_);
    }
    check_file_error("av_write_trailer", av_write_trailer(out_ctx_.get()));
  }
  header_written_ = false;
  replay_.reset();
  packet_.reset();
  video_.frame.reset();
  spare_frame_.reset();
  audio_.frame.reset();
  samples_frame_.reset();
  converter_.close();
  pixels_.reset();
  video_.encoder.reset();
  audio_.encoder.reset();
  video_.stream = nullptr;
  audio_.stream = nullptr;
  if (out_ctx_ && out_ctx_->pb && !(out_ctx_->oformat->flags & AVFMT_NOFILE)) {
    // Gives the error of the last flush, where buffered data was lost.
    const int rc = avio_closep(&out_ctx_->pb);
    if (rc < 0 && written && write_error_code_ == 0) {
      note_write_error("avio_closep", rc);
      cut_to_whole_data();
    }
  }
  out_ctx_.reset();
  if (remove_file_) (void)unlink(path_);
  remove_file_ = false;
  file_created_ = false;
}

}  // namespace kavrix
