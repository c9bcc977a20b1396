#include "x11/shm_segment.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/shmproto.h>

#include "x11/x_connection.h"

namespace kavrix {

namespace {

// Shared memory needs the server on this machine; a Unix socket is the
// connection that proves it. A TCP connection, even to this host, may lead
// anywhere (an ssh tunnel, a container's own server), so it reads through
// the core request.
bool connection_is_local(const XConnection& conn) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(conn.socket_fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return false;
  }
  return addr.ss_family == AF_UNIX;
}

// The requests, as libXext makes them. GetReq needs the display as `dpy`.

XID send_attach(Display* dpy, int opcode, int shmid) {
  LockDisplay(dpy);
  xShmAttachReq* req;
  GetReq(ShmAttach, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->shmReqType = X_ShmAttach;
  const XID seg = XAllocID(dpy);
  req->shmseg = static_cast<CARD32>(seg);
  req->shmid = static_cast<CARD32>(shmid);
  req->readOnly = xFalse;
  UnlockDisplay(dpy);
  SyncHandle();
  return seg;
}

void send_detach(Display* dpy, int opcode, XID seg) {
  LockDisplay(dpy);
  xShmDetachReq* req;
  GetReq(ShmDetach, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->shmReqType = X_ShmDetach;
  req->shmseg = static_cast<CARD32>(seg);
  UnlockDisplay(dpy);
  SyncHandle();
}

// Gives the byte count of the image the server wrote at `offset` bytes into
// the segment, 0 when refused.
uint32_t get_image(Display* dpy, int opcode, XID seg, Drawable drawable, int x, int y, int width,
                   int height, uint32_t offset = 0) {
  LockDisplay(dpy);
  xShmGetImageReq* req;
  GetReq(ShmGetImage, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->shmReqType = X_ShmGetImage;
  req->drawable = static_cast<CARD32>(drawable);
  req->x = static_cast<INT16>(x);
  req->y = static_cast<INT16>(y);
  req->width = static_cast<CARD16>(width);
  req->height = static_cast<CARD16>(height);
  req->planeMask = static_cast<CARD32>(AllPlanes);
  req->format = ZPixmap;
  req->shmseg = static_cast<CARD32>(seg);
  req->offset = offset;
  xShmGetImageReply rep;
  const bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
  UnlockDisplay(dpy);
  SyncHandle();
  return ok ? rep.size : 0;
}

}  // namespace

std::unique_ptr<ShmSegment> ShmSegment::attach(XConnection* conn, int bytes_per_line, int height,
                                               ShmStatus* status) {
  Display* display = conn->display();
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "MIT-SHM", &opcode, &first_event, &first_error)) {
    *status = ShmStatus::no_extension;
    return nullptr;
  }
  if (!connection_is_local(*conn)) {
    *status = ShmStatus::not_local;
    return nullptr;
  }
  *status = ShmStatus::no_segment;  // until the server has it
  std::unique_ptr<ShmSegment> seg(new (std::nothrow) ShmSegment(conn));
  if (!seg) return nullptr;
  seg->opcode_ = opcode;
  seg->bytes_per_line_ = bytes_per_line;
  seg->height_ = height;
  const std::size_t bytes =
      static_cast<std::size_t>(bytes_per_line) * static_cast<std::size_t>(height);
  seg->shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (seg->shmid_ < 0) return nullptr;
  void* addr = shmat(seg->shmid_, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(seg->shmid_, IPC_RMID, nullptr);
    return nullptr;
  }
  seg->addr_ = static_cast<uint8_t*>(addr);
  // Marked for removal at once (Linux lets the server attach it still): it
  // goes away with its last user, however that one ends, even when the
  // server takes its time to answer the attach.
  shmctl(seg->shmid_, IPC_RMID, nullptr);

  // A refusal (BadAccess: the server cannot see or may not use the segment)
  // comes back as an error of the attach request; the round trip brings it
  // to the connection's own error hook.
  conn->take_error();
  const XID id = send_attach(display, opcode, seg->shmid_);
  if (!conn->dead()) XSync(display, False);
  const int error = conn->take_error();
  if (conn->dead() || error != 0) {
    *status = ShmStatus::refused;
    return nullptr;
  }
  seg->seg_ = id;
  *status = ShmStatus::in_use;
  return seg;
}

bool ShmSegment::fetch(Drawable drawable, int x, int y, int width, int height, int first_row) {
  const uint64_t offset = static_cast<uint64_t>(bytes_per_line_) * first_row;
  if (offset > UINT32_MAX) return false;
  const uint32_t size = get_image(conn_->display(), opcode_, seg_, drawable, x, y, width, height,
                                  static_cast<uint32_t>(offset));
  return size != 0 && size == static_cast<uint64_t>(bytes_per_line_) * height;
}

bool ShmSegment::server_writes_here(Drawable drawable, int x, int y, int width, int height) {
  const int n = width < 8 ? width : 8;
  XImage* core = XGetImage(conn_->display(), drawable, x + width - n, y + height - 1,
                           static_cast<unsigned>(n), 1, AllPlanes, ZPixmap);
  if (!core) return true;  // nothing to compare with: trust the segment
  bool differs = false;
  if (core->data && core->bits_per_pixel % 8 == 0) {
    const std::size_t bytes = static_cast<std::size_t>(n) * (core->bits_per_pixel / 8);
    const std::size_t end = static_cast<std::size_t>(bytes_per_line_) * height;
    const std::size_t row_end =
        end - static_cast<std::size_t>(bytes_per_line_) +
        static_cast<std::size_t>(width) * (core->bits_per_pixel / 8);
    if (bytes <= row_end) {
      const uint8_t* ours = addr_ + row_end - bytes;
      bool ours_zero = true;
      for (std::size_t i = 0; i < bytes; ++i) ours_zero = ours_zero && ours[i] == 0;
      bool core_zero = true;
      for (std::size_t i = 0; i < bytes; ++i) core_zero = core_zero && core->data[i] == 0;
      differs = ours_zero && !core_zero;
    }
  }
  XDestroyImage(core);
  return !differs;
}

bool ShmSegment::get(Drawable drawable, int x, int y, int width, int height) {
  if (!seg_ || !conn_ || conn_->dead() || height > height_ || height <= 0) return false;
  if (!fetch(drawable, x, y, width, height)) return false;
  if (!checked_writes(drawable, x, y, width, height)) return false;
#ifdef MADV_POPULATE_READ
  if (!populated_) {
    const std::size_t size = static_cast<std::size_t>(bytes_per_line_) * height;
    // The server has just put the segment's pages in place; mapping them
    // here in one call costs about half of faulting them in one by one as
    // the pixels are read (older kernels refuse it, and fault them in).
    (void)madvise(addr_, size, MADV_POPULATE_READ);
    populated_ = true;
  }
#endif
  return true;
}

bool ShmSegment::get_rows(Drawable drawable, int x, int y, int width, int height, int first_row,
                          int rows) {
  if (!seg_ || !conn_ || conn_->dead() || height > height_ || rows <= 0 || first_row < 0 ||
      first_row + rows > height) {
    return false;
  }
  // Only a segment that a whole grab has shown the server to write into.
  if (!written_checked_) return false;
  return fetch(drawable, x, y + first_row, width, rows, first_row);
}

bool ShmSegment::get_in_bands(Drawable drawable, int x, int y, int width, int height, int bands,
                              const std::function<void(int rows)>& on_rows) {
  if (!seg_ || !conn_ || conn_->dead() || height > height_ || height <= 0 || bands < 1) {
    return false;
  }
  if (bands > height) bands = height;
  for (int b = 0; b < bands; ++b) {
    const int first = static_cast<int>(static_cast<int64_t>(height) * b / bands);
    const int end = static_cast<int>(static_cast<int64_t>(height) * (b + 1) / bands);
    if (!fetch(drawable, x, y + first, width, end - first, first)) return false;
    // The last band waits for the check, which reads the last row.
    if (b + 1 < bands) on_rows(end);
  }
  if (!checked_writes(drawable, x, y, width, height)) return false;
  on_rows(height);
  return true;
}

bool ShmSegment::checked_writes(Drawable drawable, int x, int y, int width, int height) {
  if (!written_checked_) {
    // A server in another IPC namespace (a container that shares only the
    // X socket) may find a segment of its own under our id and write the
    // picture there, while ours keeps its zero bytes. The first grab shows
    // it: where the segment still holds zeros at the end of its last row
    // but the core request reads something else there, the server writes
    // elsewhere. (Nothing is written into the segment from this side.)
    written_checked_ = true;
    if (!server_writes_here(drawable, x, y, width, height)) {
      detach();  // not a segment to read from
      return false;
    }
  }
  return true;
}

void ShmSegment::detach() {
  if (seg_ && conn_ && !conn_->dead()) send_detach(conn_->display(), opcode_, seg_);
  seg_ = 0;
  conn_ = nullptr;
}

void ShmSegment::leave_to_server() {
  if (addr_) shmdt(addr_);
  addr_ = nullptr;
  seg_ = 0;
  conn_ = nullptr;
}

ShmSegment::~ShmSegment() {
  detach();
  if (addr_) shmdt(addr_);
}

}  // namespace kavrix
