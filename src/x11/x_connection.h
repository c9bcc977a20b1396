// The library's own X connections: opened through the chain of display
// names (display_name_chain.h), each XOpenDisplay under a deadline
// (connect_deadline.h), kept away from Xlib's process-ending error paths
// (x_error_hooks.h), closed by their owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <X11/Xlib.h>

namespace kavrix {

struct OpenHandoff;

class XConnection {
 public:
  // For a recording worker's thread, which holds the connection for as long
  // as it records. Tries, in order: Xlib's default (DISPLAY),
  // getenv("DISPLAY"), ":99", ":0", each name once. Gives null when no server
  // answers: a name whose server does not answer the connection set-up in
  // time counts as no server, and the whole chain gives up after about two
  // seconds; it also gives up at once when this thread's abort descriptor
  // (exchange_connect_abort_fd) becomes readable, so that a stop wakes it.
  // Once open, the connection has no time limit.
  static std::unique_ptr<XConnection> open_for_worker();

  // For a host's long-lived object (a grabber), used by calls on the host's
  // threads: the display `name` alone, or the chain when it is null or
  // empty, with the same two-second budget. Every call between begin_call()
  // and end_call() gets a limit of a few seconds (kCallerConnectionMs,
  // longer over TCP): a server that stops answering meanwhile makes the
  // call fail, and the connection counts as lost.
  static std::unique_ptr<XConnection> open_for_host(const char* name);

  void begin_call();
  void end_call();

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

  // The chain of names; with `lifetime_ms` > 0 the connection is shut down
  // when it is still open that long after it was opened.
  static std::unique_ptr<XConnection> open_chain(int64_t lifetime_ms, int64_t call_ms,
                                                 const char* name);

  friend struct XConnectionHooks;
  friend std::unique_ptr<XConnection> open_time_limited_connection(const char* name);

  Display* display_;
  std::shared_ptr<OpenHandoff> guard_;  // the lifetime guard, if any
  std::atomic<bool> dead_{false};
  std::atomic<int> last_error_{0};
};

using XConnectionPtr = std::unique_ptr<XConnection>;

// Sets this thread's abort descriptor for connection attempts; gives the one
// it replaces, which the caller puts back when done. While it is set,
// XConnection::open_for_worker on this thread also gives up, with no
// connection, as soon as `fd` is readable (an eventfd that another thread
// signals, say). -1: no such descriptor.
int exchange_connect_abort_fd(int fd);

// Same chain as XConnection::open_for_worker, for callers that only need the
// raw connection for a moment (one call on the host's thread, which nothing
// else can wake): the connection is shut down when it is still open three
// seconds after it was opened (thirty over TCP, which may be a slow link), so
// that a server that stops answering after the set-up cannot hold the call
// either. The request then fails, and the connection counts as lost.
// With `name` (not null, not empty), that display alone.
XConnectionPtr open_time_limited_connection(const char* name = nullptr);

// begin_call() and end_call() around a scope.
class XCallScope {
 public:
  explicit XCallScope(XConnection* conn) : conn_(conn) {
    if (conn_) conn_->begin_call();
  }
  ~XCallScope() {
    if (conn_) conn_->end_call();
  }
  XCallScope(const XCallScope&) = delete;
  XCallScope& operator=(const XCallScope&) = delete;

 private:
  XConnection* conn_;
};

}  // namespace kavrix
