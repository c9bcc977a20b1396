// One source of a screen read into memory again and again for a host: one
// X connection, one shared-memory segment and one damage object for as long
// as it is open. A grab of a source that has not changed reads nothing; a
// change of its geometry is followed before the next picture is read, so no
// picture mixes two geometries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "common/capture_options.h"
#include "grab/pixel_order.h"
#include "kavrix.h"
#include "x11/capture_area.h"
#include "x11/change_watch.h"
#include "x11/frame_grab.h"
#include "x11/picture_source.h"
#include "x11/x_connection.h"

namespace kavrix {

// Where a grab puts its frame: lent from the grabber's memory, or copied
// into the caller's buffer of `size` bytes, rows `stride` apart (0: packed).
struct GrabTarget {
  uint8_t* buffer = nullptr;  // null: lent
  int64_t size = 0;
  int32_t stride = 0;
};

// The last error for a connection that could not be made: which displays
// were tried.
void set_no_server_error(const CaptureOptions& options);

class Grabber {
 public:
  // Opens the source that `options` names. Returns KAVRIX_OK with the
  // grabber in `out`, or a KAVRIX_E_ code with the last error set.
  static int32_t open(const CaptureOptions& options, std::unique_ptr<Grabber>* out);

  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // One frame in `order`; `flags` as kavrix_grabber_grab's. Returns a
  // KAVRIX_ code, with the last error set on failure.
  int32_t grab(PixelOrder order, int32_t flags, const GrabTarget& target, kavrix_frame* frame);

  // Waits for a change since the latest grab: 1, 0 at the time-out, or a
  // KAVRIX_E_ code.
  int32_t wait(int32_t timeout_ms);

  // The changed rectangles of the latest grab, in the frame's pixels.
  const std::vector<kavrix_rect>& changes() const { return changes_; }

  // The one-line report of kavrix_grabber_info, kept until the next call.
  const char* describe();

  // The process that opened it.
  pid_t owner() const { return owner_; }

  // Lets go of everything without a request or a close: for a copy of the
  // grabber in a forked child, whose connection and segment are the
  // parent's. The memory is left behind.
  void abandon();

 private:
  Grabber() = default;

  // Finds the source anew on the server and sets up its reader and its
  // watch. A KAVRIX_ code.
  int32_t resolve();
  // The frame of the latest read (`view_`) in `order` into `target`, as
  // grab number sequence_ + 1, with `changed` as the frame says it.
  int32_t hand_out(PixelOrder order, const GrabTarget& target, int32_t changed,
                   kavrix_frame* frame);
  // A copy's buffer against the source's size now: a KAVRIX_ code.
  int32_t check_target(PixelOrder order, const GrabTarget& target) const;
  int32_t lost();
  // Why a read gave the pattern, as a code and message.
  int32_t read_failed();
  int64_t bytes_needed(PixelOrder order, int32_t stride) const;
  // The damaged areas (in pixels of the watched drawable) that lie in the
  // source, in its pixels.
  std::vector<kavrix_rect> in_source(const std::vector<GrabRect>& areas) const;
  void whole_frame_changed();

  CaptureOptions options_{};
  pid_t owner_ = 0;
  XConnectionPtr conn_;  // null for the test pattern
  Window root_ = 0;
  // What the source is now: its rectangle in the root window (or in the
  // window's inside), and how it is read.
  CaptureArea area_{};
  GrabRect rect_{0, 0, 0, 0};
  bool window_source_ = false;
  bool window_seen_ = false;  // the window has been found once
  bool damage_on_window_ = false;  // the damage object watches the window
  std::unique_ptr<ChangeWatch> watch_;
  std::unique_ptr<PictureSource> source_;
  bool damage_known_ = false;
  bool must_read_ = true;  // the next grab reads whatever the damage says

  // The latest frame read.
  GrabView view_{};
  int32_t view_width_ = 0, view_height_ = 0;
  int64_t reads_ = 0;
  int64_t sequence_ = 0;
  int32_t last_width_ = 0, last_height_ = 0;  // of the latest frame handed out
  std::vector<kavrix_rect> changes_;
  std::string description_;

  // The latest conversion out of BGRA, for lent frames in another order.
  std::unique_ptr<uint8_t[]> converted_;
  std::size_t converted_size_ = 0;
  PixelOrder converted_order_ = PixelOrder::bgra;
  int64_t converted_read_ = -1;  // the read it was made from
};

}  // namespace kavrix
