/*
 * Formats one JSON line per frame and hands it straight to write(2), so no line waits in a
 * user-space buffer. A log takes lines only between open() and close(), and a failed write stops
 * it until the next open().
 */
#include "record/frame_times.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace kavrix {

namespace {

int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t monotonic_now_ns() { return clock_ns(CLOCK_MONOTONIC); }

int64_t realtime_of(int64_t monotonic_ns) {
  const int64_t mono = clock_ns(CLOCK_MONOTONIC);
  const int64_t real = clock_ns(CLOCK_REALTIME);
  // Takes the stamp's age off the wall time: mono 500, stamp 200 and real 9000 give 8700.
  return real - (mono - monotonic_ns);
}

std::string frame_time_line(const FrameTime& t) {
  const int32_t fps = t.fps > 0 ? t.fps : 1;
  // The pts in seconds, exact to the microsecond: slot / fps.
  const int64_t micros = t.slot * 1000000 / fps;
  // Seven 64-bit numbers of up to 20 characters plus the fixed text stay below 320, so n never
  // passes the buffer.
  char line[320];
  // Slot 61 at 60 fps prints 1.016666; %06 keeps the fraction's leading zero.
  const int n = std::snprintf(
      line, sizeof line,
      "{\"frame\":%" PRId64 ",\"slot\":%" PRId64 ",\"pts_s\":%" PRId64 ".%06" PRId64
      ",\"monotonic_ns\":%" PRId64 ",\"realtime_ns\":%" PRId64
      ",\"repeat\":%s,\"dropped_before\":%" PRId64 "}\n",
      t.frame, t.slot, micros / 1000000, micros % 1000000, t.monotonic_ns, t.realtime_ns,
      t.repeat ? "true" : "false", t.dropped_before);
  return std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string frame_times_path(const char* output_path) {
  return std::string(output_path) + ".frames.jsonl";
}

FrameTimesLog::~FrameTimesLog() { close(); }

bool FrameTimesLog::open(const std::string& path) {
  close();
  failed_ = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool FrameTimesLog::write(const FrameTime& t) {
  if (fd_ < 0 || failed_) return false;
  const std::string line = frame_time_line(t);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the line may already be in the file, and a later one would run into it.
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FrameTimesLog::close() {
  if (fd_ >= 0) (void)::close(fd_);
  // Makes a second close(), such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace kavrix
