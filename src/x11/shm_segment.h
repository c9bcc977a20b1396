// One MIT-SHM segment that the X server of one connection writes grabbed
// images into, sized for one rectangle and reused for every grab of it.
#pragma once

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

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
  // A segment for a width x height image of `depth` on `visual`, attached
  // to the connection's server; null, with the reason in `status`, where
  // shared memory cannot serve. The segment is marked for removal as soon
  // as the server has attached it, so nothing outlives the two users, even
  // a process that is killed. `conn` must outlive the segment (or be let go
  // of with detach()).
  static std::unique_ptr<ShmSegment> attach(XConnection* conn, Visual* visual, int depth,
                                            int width, int height, ShmStatus* status);

  // Detaches it from the server (on a live connection) and unmaps it.
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // The rectangle of the segment's size at x, y of `drawable`, into the
  // segment. False when the server refuses it or the connection is lost.
  bool get(Drawable drawable, int x, int y);

  // The image that describes the segment: data, bytes_per_line, format.
  const XImage& image() const { return *image_; }
  // The server's name for the segment.
  ShmSeg xid() const { return info_.shmseg; }

  // Tells the server to let go of the segment and forgets the connection;
  // the pixels stay readable until the object goes.
  void detach();

 private:
  explicit ShmSegment(XConnection* conn) : conn_(conn) {}
  void release_image();

  XConnection* conn_;
  XShmSegmentInfo info_{};  // the image points at it: the object never moves
  XImage* image_ = nullptr;
  bool mapped_ = false;
  bool attached_ = false;
};

}  // namespace kavrix
