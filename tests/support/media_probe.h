// Reading recordings back with libavformat / libavcodec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix_test {

struct ProbedStream {
  int index = -1;
  std::string type;   // "video", "audio", ...
  std::string codec;  // "h264", "aac", "mpeg4", ...
  int width = 0, height = 0;
  std::string pix_fmt;     // video
  int time_base_num = 0, time_base_den = 0;
  int sample_rate = 0;     // audio
  int channels = 0;        // audio
  std::string sample_fmt;  // audio
  int64_t packets = 0;     // packets read from the file
  int64_t hidden = 0;      // of them, those that the file's edit list leaves out
  double end_s = 0;        // end of the last packet (pts + duration), seconds
  std::vector<double> key_times;  // pts of the key packets, seconds
};

struct ProbedFile {
  bool ok = false;
  std::string error;
  std::string format;  // demuxer name, e.g. "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"
  double duration_s = 0;  // the container's own length, as players show it
  std::vector<ProbedStream> streams;
  const ProbedStream* video() const;
  const ProbedStream* audio() const;
};

// Opens the file, reads every packet.
ProbedFile probe_media(const std::string& path);

struct DecodedPicture {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
  double pts_s = -1;         // when it shows (the decoder's best guess), seconds; -1 unknown
  bool key = false;          // a key picture
  uint8_t r(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  uint8_t g(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + 1]; }
  uint8_t b(int x, int y) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + 2]; }
};

// Decodes the video frames of the file, converted to RGB24; at most `max`.
std::vector<DecodedPicture> decode_video(const std::string& path, int max);

// Sends every packet of every stream to a decoder that gives up at the
// first damage it sees.
struct DecodeCheck {
  bool ok = false;  // the file opened and every stream has a decoder
  std::string error;
  int64_t packets = 0;
  int64_t failed = 0;  // packets refused, or frames that came out damaged
  // 1 when the last packet read is one of those and was cut short by the
  // file's end (the demuxer marks it corrupt): what a host that ended in
  // the middle of a write leaves.
  int64_t cut_at_end = 0;
};
DecodeCheck decode_every_packet(const std::string& path);

// The types of the top-level boxes of an MP4 / MOV file, in file order.
std::vector<std::string> top_level_boxes(const std::string& path);

// The frame delays of a GIF, in hundredths of a second.
std::vector<int> gif_delays(const std::string& path);

bool file_exists(const std::string& path);
std::vector<uint8_t> file_head(const std::string& path, size_t bytes);

}  // namespace kavrix_test
