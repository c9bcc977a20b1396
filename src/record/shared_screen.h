// One capture of a screen for the recordings of it: recordings of one
// display and screen in this process whose rectangles lie within the
// rectangle of the first of them share one connection, one shared-memory
// segment of that rectangle and one damage object. A thread of its own
// reads it at the highest frame rate that any of them asks for, as far as it
// changed (the rows that the damage reports name; all of it at the first
// read and every kDamageRefreshMs); each recording takes its part of the
// latest picture for each of its slots, and converts and encodes it itself.
// A recording that starts first costs what a recording on its own costs; a
// whole-screen recording started first serves every later one.
//
// A recording joins with join_shared_screen() and leaves when its lease
// goes; the capture ends with its last recording. A rectangle that no
// capture holds starts a capture of its own. Captures serve rectangles that
// lie on the screen, read through shared memory in 32-bit BGRA, without the
// pointer drawn in; anything else (a window, the pointer, no MIT-SHM, a
// region past the screen's edge) records on a connection of its own, as
// does a recording after its shared capture has failed (a changed geometry,
// a refused read). A lost server ends the shared capture for all of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "x11/changed_rows.h"
#include "x11/frame_grab.h"
#include "x11/x_connection.h"

namespace kavrix {

class ChangeWatch;

// Whether recordings share their screen's capture (tests turn it off to
// compare with recordings that each read the screen themselves).
extern std::atomic<bool> g_share_screen_captures;

// The pixels of a shared capture, while a reader holds them (see
// SharedScreen::read): the whole screen, and the rows that changed.
struct SharedPicture {
  const uint8_t* pixels = nullptr;  // the top left pixel of the capture's rectangle
  int32_t x = 0, y = 0;             // where that rectangle lies on the screen
  int32_t stride = 0;
  int64_t sequence = 0;  // 1 for the first picture, one more for each read
  int64_t captured_ns = 0;  // when it was read (CLOCK_MONOTONIC)
};

class SharedScreen {
 public:
  // Takes over `conn` (a worker's connection into the screen of `root`),
  // reads the screen once and starts the capture thread, which reads again
  // once a rate is added; gives null, leaving `conn` as it was, where the
  // screen cannot be shared or does not hold `rect`.
  static std::shared_ptr<SharedScreen> start(XConnectionPtr& conn, Window root,
                                             const GrabRect& rect);
  // Ends the capture thread, which a server that has stopped answering
  // cannot hold for long (its connection is shut down), and closes.
  ~SharedScreen();
  SharedScreen(const SharedScreen&) = delete;
  SharedScreen& operator=(const SharedScreen&) = delete;


  // The frame rates of the recordings that take pictures: the capture runs
  // at the highest.
  void add_rate(int32_t fps);
  void remove_rate(int32_t fps);

  // A recording's time line that starts at `start_ms`, at `fps`, moved (by
  // at most half the capture's interval) so that its slots fall due with the
  // capture's reads, where the capture's rate is a multiple of `fps`: its
  // pictures are then read as their slots fall due, not up to half an
  // interval away. The capture's reads keep one phase, that of its start,
  // whatever the rates.
  int64_t aligned_start(int64_t start_ms, int32_t fps) const;

  enum class State { ready, stopped, lost, failed };
  State state() const;
  // Whether the capture's rectangle holds `rect` whole.
  bool holds(const GrabRect& rect) const;
  // Waits until the latest picture is that of the read due nearest to
  // `due_ms` (monotonic clock; the later one of two as near), or a newer
  // one, or `stop` is raised: then the latest picture (if there is one) is
  // ready as it is. A recording whose slots fall between the capture's reads
  // so gets pictures at most half a read's interval from its slots, early or
  // late, not up to a whole interval early. `lost`: the server
  // has gone; `failed`: the capture cannot go on (its geometry changed, a
  // read failed), the screen has to be read otherwise.
  State wait_for(int64_t due_ms, const std::atomic<int32_t>& stop);

  // Calls `use` with the latest picture, during which the capture writes
  // nothing into it. Gives false (without calling it) when `stop` was raised
  // or the capture ended before the picture could be had.
  bool read(const std::atomic<int32_t>& stop,
            const std::function<void(const SharedPicture&)>& use);

  // The rows of the rectangle (`first_row` of the capture's, `rows` high)
  // that changed after
  // picture `since` up to picture `sequence`: whole where `since` is 0 or
  // no longer known. Only while a read holds the pictures.
  ChangedRows changes(int64_t since, int64_t sequence, int32_t first_row, int32_t rows) const;

  // For measurements and tests.
  int64_t reads() const { return reads_.load(); }
  int64_t steps() const { return steps_.load(); }  // reads, and slots that found nothing new
  int64_t whole_reads() const { return whole_reads_.load(); }
  bool damage_driven() const { return watch_ != nullptr; }
  int socket() const { return socket_; }

 private:
  SharedScreen(XConnectionPtr conn, Window root);
  void run();
  // One read of what changed, at `now`, for the read due at `due_ms`, the
  // next being due at `next_due_ms`; false when the capture cannot go on.
  bool capture(int64_t now, int64_t due_ms, int64_t next_due_ms);
  void publish(bool whole, std::vector<RowBand> rows, int64_t due_ms, int64_t next_due_ms);
  void end(State state);

  XConnectionPtr conn_;
  Window root_;
  GrabRect rect_{0, 0, 0, 0};  // what it reads, on the screen: its first recording's
  std::unique_ptr<FrameGrabber> grabber_;
  std::unique_ptr<ChangeWatch> watch_;
  const uint8_t* pixels_ = nullptr;  // the segment, fixed once read
  int32_t stride_ = 0;
  int64_t last_whole_ms_ = 0;
  int64_t timeline_start_ms_ = 0;  // every time line of the reads starts here

  // The pictures' pixels: written by the capture under a unique lock, read
  // under shared ones.
  mutable std::shared_timed_mutex pixels_mutex_;

  // Under mutex_: the rates, what the capture has published, its end.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a picture, a rate, the end
  std::vector<int32_t> rates_;
  int64_t sequence_ = 0;
  int64_t captured_ns_ = 0;  // of the latest picture
  // The due time of the read of the latest picture, and of the next read.
  int64_t due_ms_ = 0;
  int64_t next_due_ms_ = 0;
  State state_ = State::ready;
  bool quit_ = false;
  bool ended_ = false;
  struct Changes {
    int64_t sequence = 0;
    bool whole = true;
    std::vector<RowBand> rows;
  };
  static constexpr int kKeptChanges = 64;
  Changes kept_[kKeptChanges];

  std::atomic<int64_t> reads_{0};
  std::atomic<int64_t> steps_{0};
  std::atomic<int64_t> whole_reads_{0};
  int socket_ = -1;  // a duplicate of the connection's socket
  std::thread thread_;
};

// A recording's place in the shared capture of its screen.
class SharedScreenLease {
 public:
  SharedScreenLease(std::shared_ptr<SharedScreen> screen, int32_t fps);
  ~SharedScreenLease();
  SharedScreenLease(const SharedScreenLease&) = delete;
  SharedScreenLease& operator=(const SharedScreenLease&) = delete;
  SharedScreen& screen() const { return *screen_; }
  // Whether the recording takes pictures (a paused one does not): its rate
  // counts only then.
  void set_taking(bool taking);

 private:
  std::shared_ptr<SharedScreen> screen_;
  int32_t fps_;
  bool taking_ = true;
};

// Joins the shared capture of screen `display_index` of the display that
// XConnection::open_for_worker opens, for a recording at `fps` of `rect`;
// starts one (on a connection opened here, on this thread) where none runs,
// or waits while another recording of the screen starts one (until `stop`).
// Null where it cannot be shared: then `own` holds the connection that was
// opened for it, if any, for the recording to read the screen with, and
// `*opened` says whether one was tried (no server, or stopped: null).
std::unique_ptr<SharedScreenLease> join_shared_screen(int32_t display_index, const GrabRect& rect,
                                                      int32_t fps,
                                                      const std::atomic<int32_t>& stop,
                                                      XConnectionPtr* own, bool* opened);

// How many shared captures run, and, together, how many times they have
// asked the server what changed (steps), read some of the screen (reads)
// and read it whole (for tests).
int shared_screen_count();
struct SharedScreenCounts {
  int64_t steps = 0, reads = 0, whole_reads = 0;
};
SharedScreenCounts shared_screen_counts();
// Calls `use` with a descriptor of the socket of each shared capture that
// runs (for tests), under the lock that keeps them running.
void for_each_shared_screen_socket(const std::function<void(int fd)>& use);

}  // namespace kavrix
