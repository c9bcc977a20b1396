// One MIT-SHM segment that the X server of one connection writes grabbed
// images into, sized for one rectangle and reused for every grab of it.
//
// The extension's requests are made here on Xlib directly rather than
// through libXext: libXext keeps its per-display records in process-wide
// tables that it creates and reads without a lock, so connections used on
// several threads at once (the recording workers) race in it. Everything
// here lives on the one connection, under Xlib's display lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <X11/Xlib.h>

namespace kavrix {

class XConnection;

// Whether a grabber reads through shared memory, and if not, why.
enum class ShmStatus {
  in_use,        // grabs go through the segment
  not_tried,     // nothing to read: no connection, nothing on the window, an
                 // unknown pixel format
  no_extension,  // the server lacks MIT-SHM
  not_local,     // the connection is no Unix socket: the server may be elsewhere
  no_segment,    // shmget or shmat failed
  refused,       // the server did not attach the segment (BadAccess)
  dropped,       // a grab through it was refused while the core request was not
};

class ShmSegment {
 public:
  // A segment of bytes_per_line x height bytes, attached to the
  // connection's server; null, with the reason in `status`, where shared
  // memory cannot serve. The segment is marked for removal as soon as the
  // server has attached it, so nothing outlives its two users, even a
  // process that is killed. `conn` must outlive the segment (or be let go of
  // with detach()).
  static std::unique_ptr<ShmSegment> attach(XConnection* conn, int bytes_per_line, int height,
                                            ShmStatus* status);

  // Detaches it from the server (on a live connection) and unmaps it.
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // The width x height rectangle at x, y of `drawable` into the segment as a
  // ZPixmap of the drawable's depth, rows bytes_per_line apart. False when
  // the server refuses it, its image has another size, or the connection is
  // lost.
  bool get(Drawable drawable, int x, int y, int width, int height);

  // The same, one band of rows after another from the top, each with a
  // request of its own: `on_rows(n)` says that the first n rows are in
  // place, while the server goes on with the next band. The last call says
  // `height`. False as for get(); the rows already said to be in place may
  // then be partly overwritten by a later grab.
  bool get_in_bands(Drawable drawable, int x, int y, int width, int height, int bands,
                    const std::function<void(int rows)>& on_rows);

  // Rows first_row to first_row + rows - 1 of the width x height rectangle at
  // x, y of `drawable` into the same rows of the segment, the others left as
  // they are. False as for get().
  bool get_rows(Drawable drawable, int x, int y, int width, int height, int first_row, int rows);

  const uint8_t* data() const { return addr_; }
  int bytes_per_line() const { return bytes_per_line_; }
  // The server's name for the segment.
  XID xid() const { return seg_; }

  // Tells the server to let go of the segment and forgets the connection;
  // the pixels stay readable until the object goes.
  void detach();

  // Unmaps the pixels on this side at once and leaves the segment to the
  // server, which lets go of it when the connection closes; data() is null
  // from then on. The server is then the last user of the pages, and frees
  // them after the close, rather than this thread (or the close's round
  // trip, had a detach been sent) waiting for that.
  void leave_to_server();

 private:
  // The rectangle into the segment from row `first_row` on.
  bool fetch(Drawable drawable, int x, int y, int width, int height, int first_row = 0);
  bool server_writes_here(Drawable drawable, int x, int y, int width, int height);
  // After the first grab: false (and detached) when the server writes
  // elsewhere.
  bool checked_writes(Drawable drawable, int x, int y, int width, int height);
  explicit ShmSegment(XConnection* conn) : conn_(conn) {}

  XConnection* conn_;
  int opcode_ = 0;  // the extension's major opcode on the connection
  int shmid_ = -1;
  uint8_t* addr_ = nullptr;  // mapped when not null
  XID seg_ = 0;              // attached when not 0
  bool written_checked_ = false;  // a grab has shown that the server writes here
  int bytes_per_line_ = 0;
  int height_ = 0;
  bool populated_ = false;  // our side maps the server's pages
};

}  // namespace kavrix
