#include "x11/shm_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cstddef>
#include <new>

#include <X11/Xutil.h>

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

}  // namespace

std::unique_ptr<ShmSegment> ShmSegment::attach(XConnection* conn, Visual* visual, int depth,
                                               int width, int height, ShmStatus* status) {
  Display* display = conn->display();
  if (!XShmQueryExtension(display)) {
    *status = ShmStatus::no_extension;
    return nullptr;
  }
  if (!connection_is_local(*conn)) {
    *status = ShmStatus::not_local;
    return nullptr;
  }
  std::unique_ptr<ShmSegment> seg(new (std::nothrow) ShmSegment(conn));
  if (!seg) {
    *status = ShmStatus::no_segment;
    return nullptr;
  }
  *status = ShmStatus::no_segment;  // until the server has it
  seg->image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                &seg->info_, static_cast<unsigned>(width),
                                static_cast<unsigned>(height));
  if (!seg->image_) return nullptr;
  const std::size_t bytes =
      static_cast<std::size_t>(seg->image_->bytes_per_line) * static_cast<std::size_t>(height);
  seg->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (seg->info_.shmid < 0) return nullptr;
  void* addr = shmat(seg->info_.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(seg->info_.shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  seg->mapped_ = true;
  seg->info_.shmaddr = static_cast<char*>(addr);
  seg->info_.readOnly = False;
  seg->image_->data = seg->info_.shmaddr;

  // A refusal (BadAccess: the server cannot see or may not use the segment)
  // comes back as an error of the attach request; the round trip brings it
  // to the connection's own error hook.
  conn->take_error();
  const Status sent = XShmAttach(display, &seg->info_);
  if (sent && !conn->dead()) XSync(display, False);
  const int error = conn->take_error();
  // Marked for removal now that both sides have it mapped (or the server has
  // given up): it goes away with its last user, however that one ends.
  shmctl(seg->info_.shmid, IPC_RMID, nullptr);
  if (!sent || conn->dead() || error != 0) {
    *status = ShmStatus::refused;
    return nullptr;
  }
  seg->attached_ = true;
  *status = ShmStatus::in_use;
  return seg;
}

bool ShmSegment::get(Drawable drawable, int x, int y) {
  if (!attached_ || !conn_ || conn_->dead()) return false;
  return XShmGetImage(conn_->display(), drawable, image_, x, y, AllPlanes) != 0;
}

void ShmSegment::detach() {
  if (attached_ && conn_ && !conn_->dead()) XShmDetach(conn_->display(), &info_);
  attached_ = false;
  conn_ = nullptr;
}

void ShmSegment::release_image() {
  if (!image_) return;
  // XDestroyImage frees data and obdata, which are the segment and info_.
  image_->data = nullptr;
  image_->obdata = nullptr;
  XDestroyImage(image_);
  image_ = nullptr;
}

ShmSegment::~ShmSegment() {
  detach();
  if (mapped_) shmdt(info_.shmaddr);
  release_image();
}

}  // namespace kavrix
