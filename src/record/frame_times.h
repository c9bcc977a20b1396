// The frame-times file of a recording ("frame_times"): one JSON line per
// encoded picture, beside the video, written as the picture is so that it
// holds what a crash left in the video.
#pragma once

#include <cstdint>
#include <string>

namespace kavrix {

struct FrameTime {
  int64_t frame = 0;           // the picture's number among those encoded
  int64_t slot = 0;            // its pts, in 1/fps
  int32_t fps = 1;
  int64_t monotonic_ns = 0;    // when it was read, CLOCK_MONOTONIC
  int64_t realtime_ns = 0;     // the same moment on CLOCK_REALTIME
  bool repeat = false;         // nothing changed: the picture before again
  int64_t dropped_before = 0;  // slots left empty just before it
};

// The line of `t`, with its newline.
std::string frame_time_line(const FrameTime& t);

// The sidecar's name for the video at `output_path`.
std::string frame_times_path(const char* output_path);

class FrameTimesLog {
 public:
  FrameTimesLog() = default;
  ~FrameTimesLog();
  FrameTimesLog(const FrameTimesLog&) = delete;
  FrameTimesLog& operator=(const FrameTimesLog&) = delete;

  // Creates (or empties) the file at `path`; false when it cannot.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Writes the line of `t` at once; false once a write has failed (the
  // file then takes no more lines).
  bool write(const FrameTime& t);
  void close();

 private:
  int fd_ = -1;
  bool failed_ = false;
};

// CLOCK_REALTIME at the moment that CLOCK_MONOTONIC read `monotonic_ns`.
int64_t realtime_of(int64_t monotonic_ns);
int64_t monotonic_now_ns();

}  // namespace kavrix
