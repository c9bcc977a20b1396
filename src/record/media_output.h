// The container writer of one recording: the file, its video stream and
// silent audio stream with their encoders, the BGRA-to-YUV converter and the
// reused frame, packet and pixel buffer. Used by one worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "record/chapters.h"
#include "record/encoders.h"
#include "record/ffmpeg_compat.h"
#include "record/mp4_finishing.h"
#include "record/picture_converter.h"
#include "x11/changed_rows.h"

namespace kavrix {

class ReplayBuffer;

struct OutputSettings {
  int32_t width;
  int32_t height;
  int32_t fps;
  int64_t bit_rate;  // bit/s
  bool with_audio;   // a silent track where its encoder opens and the container holds audio
  // Only the pictures that changed are encoded (see MediaOutput's
  // encode_picture); false: one picture per slot.
  bool variable_frame_rate = false;
  // The AAC track's rate: 44100 Hz for the silent track, 48000 for sound
  // captured at that rate. (Opus always takes 48000.)
  int audio_sample_rate = kAudioSampleRate;
  // Constant quality and speed step of the video encoder (see
  // VideoEncoderSettings); -1 and "" keep the bit rate and today's speed.
  int32_t crf = -1;
  const char* preset = "";
};

// One output stream: the container's stream, its encoder and the frame that
// is reused for every send.
struct OutputStream {
  AVStream* stream = nullptr;  // owned by the container
  CodecContextPtr encoder;
  FramePtr frame;
};

// The name handed to libavformat for a local file: "file:" + path, so that a
// name such as "pipe:1" or "tcp://host/x.mp4" is a file name, not a protocol.
// Gives false when it does not fit into `size` bytes.
bool local_file_url(const char* path, char* url, std::size_t size);

class MediaOutput {
 public:
  MediaOutput() = default;
  ~MediaOutput() { close(); }
  MediaOutput(const MediaOutput&) = delete;
  MediaOutput& operator=(const MediaOutput&) = delete;

  // Sets up everything for the local file `path`, the container chosen by the
  // name's extension, and writes the header. On failure gives false with a
  // message in `error` (at most `error_size` bytes with the terminator),
  // having released everything and removed a file it created. An empty
  // `path` opens the encoders of an MP4 file (the same settings) and no
  // file: the packets go to the replay buffer alone (see attach_replay).
  bool open(const char* path, const OutputSettings& settings, char* error, std::size_t error_size);

  // After open(): every packet written from now on (video and sound, its
  // timestamps in its stream's time base) goes into `replay` too, which
  // gets the streams' codecs and time bases here. False when out of memory
  // (nothing attached).
  bool attach_replay(std::shared_ptr<ReplayBuffer> replay);
  // Whether open() opened no file (an empty path).
  bool memory_only() const { return memory_only_; }

  // width x height BGRA pixels, rows packed at width * 4 bytes.
  uint8_t* pixels() { return pixels_.get(); }

  // Converts pixels() and sends the picture with `pts` (in 1/fps, the
  // picture's slot on the time line); a refused picture is lost. After a
  // write error nothing more is encoded: the file takes no more data.
  void encode_picture(int64_t pts) { encode_picture(pts, pixels_.get(), width_ * 4); }
  // The same for width x height BGRA pixels elsewhere, rows `stride` bytes
  // apart (a grabbed image, read where it lies).
  void encode_picture(int64_t pts, const uint8_t* bgra, int stride);
  // The same for a picture of which only `changed` differs from the one
  // before: unchanged, the converted picture before is sent again; with
  // bands of rows, only what depends on them is converted. With a variable
  // frame rate an unchanged picture is not sent at all: the one before lasts
  // until the next change, and close() sends it once more at the last slot
  // given here, so that the file lasts as long as with a constant rate.
  void encode_picture(int64_t pts, const uint8_t* bgra, int stride, const ChangedRows& changed);
  // encode_picture in two steps, for pixels that may be read only for a
  // while (a picture that other recordings share): the first converts what
  // changed and gives whether a picture is to go out at `pts`, which the
  // second then sends. `bgra` is not read by the second.
  bool convert_picture(int64_t pts, const uint8_t* bgra, int stride, const ChangedRows& changed);
  void send_converted(int64_t pts);

  // Chapters for the file, written when it is closed (a fragmented MP4 or
  // MOV gets them when it is finished: see finish_fragmented_file); the
  // last ends at `end_ms`.
  void set_chapters(std::vector<Chapter> chapters, int64_t end_ms) {
    chapters_ = std::move(chapters);
    chapters_end_ms_ = end_ms;
  }

  bool has_audio() const { return static_cast<bool>(audio_.frame); }
  // Samples per silent frame; 0 without audio. Kept across close().
  int audio_frame_samples() const { return audio_frame_samples_; }
  // Priming samples that the file keeps before the first silent frame (the
  // encoder's delay, in containers without edit lists); 0 where the
  // container hides them.
  int64_t audio_lead_samples() const { return audio_lead_; }
  // Sends the silent frame with `pts` (in samples).
  void encode_silence(int64_t pts);
  // Sends audio_frame_samples() frames of interleaved float stereo
  // `samples` (-1 to 1) with `pts` (in samples), converted to the encoder's
  // format.
  void encode_samples(int64_t pts, const float* samples);

  // Ends the time line (see encode_picture), flushes video, then audio,
  // writes the trailer and releases everything in a fixed order. Safe to
  // call again, and on a half-built writer. The file is kept as written,
  // also after a write error (then up to the end of its last whole write).
  void close();

  // The first failure to get data into the file since open() succeeded (a
  // packet, the trailer, the last flush and close: the call's result or the
  // I/O context's error after it), as "<call> failed: <code> (<system's
  // text>)", or nullptr while there was none. Set at once by the write that
  // failed; kept across close().
  const char* write_error() const { return write_error_[0] ? write_error_ : nullptr; }
  // The open file was renamed to `path` (the same file under its final name).
  void moved_to(const char* path);
  int write_error_code() const { return write_error_code_; }

  // Whether the file is written as fragments (the MP4 family), which
  // finish_fragmented_file() can turn into a regular file once closed. Kept
  // across close().
  bool fragmented() const { return fragmented_; }
  // The file open() opened, to tell it from one put at its name later; kept
  // across close().
  const FileIdentity& file_identity() const { return file_identity_; }
  // The container's muxer, chosen by open(); kept across close().
  const AVOutputFormat* output_format() const { return format_; }

  const AVFormatContext* context() const { return out_ctx_.get(); }
  const AVCodecContext* video_encoder() const { return video_.encoder.get(); }
  const AVCodecContext* audio_encoder() const { return audio_.encoder.get(); }

 private:
  bool fail(char* error, std::size_t error_size, const char* what, int code);
  bool add_audio_stream();
  void drain_encoder(OutputStream& os);
  // Sends the converted picture in the video frame with `pts`.
  void send_picture(int64_t pts);
  // The rows of the video frame that a conversion of `bands` may change,
  // kept aside; and whether they differ from the frame's rows now.
  void keep_rows(const std::vector<RowBand>& bands);
  bool kept_rows_differ() const;
  // Converts the picture into the spare frame and gives whether it equals
  // the converted picture in the video frame; unknown where the spare frame
  // cannot be had.
  enum class WholeRead { same, differs, unknown };
  WholeRead compare_whole_read(const uint8_t* bgra, int stride);
  void note_write_error(const char* what, int code);
  // The time base that the packets of `os` are written in.
  AVRational packet_time_base(const OutputStream& os) const;
  // After the write `what`, which gave `rc`: notes its failure (or the
  // error it left in the I/O context) and cuts the file back to its whole
  // data; else notes how far the file is whole.
  void check_file_error(const char* what, int rc);
  void cut_to_whole_data();
  void release();

  OutputContextPtr out_ctx_;  // null for an output into memory alone
  bool memory_only_ = false;
  std::shared_ptr<ReplayBuffer> replay_;
  OutputStream video_;
  OutputStream audio_;
  FramePtr samples_frame_;  // the frame of encode_samples, made on first use
  // Variable frame rate: a whole read is converted here and compared with
  // the video frame's picture; where it differs, the two change places.
  FramePtr spare_frame_;
  PictureConverter converter_;
  KeyframeSpacing keyframes_;
  std::unique_ptr<uint8_t[]> pixels_;
  PacketPtr packet_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool header_written_ = false;
  bool converted_ = false;  // the video frame holds a converted picture
  std::vector<Chapter> chapters_;
  int64_t chapters_end_ms_ = 0;
  std::vector<RowBand> kept_rows_bands_;
  std::vector<uint8_t> kept_rows_;
  bool variable_frame_rate_ = false;
  // The last slot given to encode_picture, and the last one sent; -1 none.
  int64_t last_slot_ = -1;
  int64_t last_sent_slot_ = -1;
  bool file_created_ = false;
  bool remove_file_ = false;
  bool fragmented_ = false;
  const AVOutputFormat* format_ = nullptr;
  FileIdentity file_identity_;
  int64_t audio_lead_ = 0;
  int audio_frame_samples_ = 0;
  int64_t whole_bytes_ = -1;  // the file's length after its last whole write; -1 unknown
  char path_[1024] = {};
  int write_error_code_ = 0;
  char write_error_[160] = {};
};

}  // namespace kavrix
