// The library's own X connections: opened through the chain of display
// names, kept away from Xlib's process-ending error paths, closed by their
// owner.
#pragma once

#include <atomic>
#include <memory>

#include <X11/Xlib.h>

namespace kavrix {

struct OpenHandoff;

class XConnection {
 public:
  // Tries, in order: Xlib's default (DISPLAY), getenv("DISPLAY"), ":99",
  // ":0", each name once. Gives null when no server answers: a name whose
  // server does not answer the connection set-up in time counts as no
  // server, and the whole chain gives up after about two seconds.
  static std::unique_ptr<XConnection> open();

  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  int socket_fd() const { return ConnectionNumber(display_); }

  // True once Xlib has reported the connection lost. No request may be sent
  // on a dead connection.
  bool dead() const { return dead_.load(std::memory_order_acquire); }

  // The protocol error code of the latest refused reply on this connection,
  // 0 when none; reading it clears it.
  int take_error() { return last_error_.exchange(0, std::memory_order_acq_rel); }

 private:
  explicit XConnection(Display* display);
  void install_hooks();

  friend struct XConnectionHooks;

  Display* display_;
  std::shared_ptr<OpenHandoff> guard_;  // the lifetime guard, if any
  std::atomic<bool> dead_{false};
  std::atomic<int> last_error_{0};
};

using XConnectionPtr = std::unique_ptr<XConnection>;

// Sets this thread's abort descriptor for connection attempts; gives the one
// it replaces, which the caller puts back when done. While it is set,
// XConnection::open on this thread also gives up, with no connection, as soon
// as `fd` is readable (an eventfd that another thread signals, say). -1: no
// such descriptor.
int exchange_connect_abort_fd(int fd);

// Same chain as XConnection::open, for callers that only need the raw
// connection for a moment (one call on the host's thread, which nothing else
// can wake): the connection is shut down when it is still open three seconds
// after it was opened (thirty over TCP, which may be a slow link), so that a
// server that stops answering after the set-up cannot hold the call either.
// The request then fails, and the connection counts as lost.
XConnectionPtr open_display();

}  // namespace kavrix
