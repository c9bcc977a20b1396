// Where a recording's pictures come from, slot after slot: its rectangle of
// the shared capture of its screen (shared_screen.h) where that serves, else
// a capture of its own (damage_capture.h) on a connection of its own, or the
// test pattern. A recording moves to its own capture when the shared one
// fails, and to the pattern when the server is lost.
#pragma once

#include <cstdint>
#include <memory>

#include "record/damage_capture.h"
#include "record/shared_screen.h"
#include "x11/x_connection.h"

namespace kavrix {

struct RecordingJob;
class MediaOutput;

class RecordingSource {
 public:
  // Opens what the job reads from: the shared capture, or `display` (left
  // open for the caller to close, after this source has gone).
  RecordingSource(RecordingJob& job, MediaOutput& output, XConnectionPtr& display);
  ~RecordingSource();
  RecordingSource(const RecordingSource&) = delete;
  RecordingSource& operator=(const RecordingSource&) = delete;

  struct Taken {
    bool from_screen = false;  // read from the screen, not the pattern
    bool sent = false;         // encoded (a variable rate leaves still slots out)
    bool repeat = false;       // nothing changed since the picture before
    int64_t captured_ns = 0;   // when it was read, CLOCK_MONOTONIC
  };
  // Takes the picture of the slot `pts`, due at `due_ms`, picture number
  // `frame`, converts it and hands it to the output. False when the job's
  // stop came before any picture could be had: nothing was sent.
  bool send(int64_t frame, int64_t pts, int64_t due_ms, Taken* taken);

  // While the job is paused it takes no pictures: a shared capture need not
  // read for it.
  void set_paused(bool paused);

  bool shared() const { return lease_ != nullptr; }

  // The start of the job's time line at `fps`, moved to fall in step with a
  // shared capture's reads (SharedScreen::aligned_start); as it is otherwise.
  int64_t aligned_start(int64_t start_ms, int32_t fps) const;

 private:
  // Leaves the shared capture for one of its own: on a new connection, or
  // (the server lost) the pattern.
  void read_alone(bool server_lost);
  void open_own();

  RecordingJob& job_;
  MediaOutput& output_;
  XConnectionPtr& display_;
  SourceSetup setup_;
  std::unique_ptr<SharedScreenLease> lease_;
  int64_t last_sequence_ = 0;  // of the shared picture last converted
  std::unique_ptr<DamageCapture> own_;
};

}  // namespace kavrix
