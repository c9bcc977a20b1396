#include "x11/x_connection.h"

#include <new>
#include <utility>

#include "x11/connect_deadline.h"
#include "x11/display_name_chain.h"
#include "x11/x_error_hooks.h"

namespace kavrix {

XConnection::XConnection(Display* display) : display_(display) {}

XConnection::~XConnection() {
  // Out of the registry before the Display is freed: a connection opened
  // meanwhile may get the same address, and its errors must not be taken
  // for this one's. A connection lost inside XCloseDisplay still reaches the
  // exit handler (close_removed). Xlib sends nothing on a connection it has
  // marked broken, so closing a dead connection only frees it. The guard, if
  // any, still watches the close.
  XConnectionHooks::remove(this);
  if (display_) XConnectionHooks::close_removed(display_);
  release_guard(guard_);
}

std::unique_ptr<XConnection> XConnection::open_chain(int64_t lifetime_ms, int64_t call_ms,
                                                     const char* name) {
  XConnectionHooks::install_process_handlers();
  OpenedDisplay opened;
  ConnectionGuard guard;
  guard.lifetime_ms = lifetime_ms;
  guard.call_ms = call_ms;
  if (!open_display_chain(guard, &opened, name)) return nullptr;
  Display* display = opened.display;
  std::unique_ptr<XConnection> conn(new (std::nothrow) XConnection(display));
  if (!conn || !XConnectionHooks::add(conn.get())) {
    // No memory, or the registry is full: without the hooks this connection
    // could end the host, so it is closed unhooked, as an open attempt.
    if (conn) conn->display_ = nullptr;
    close_unhooked(display);
    release_guard(opened.guard);
    return nullptr;
  }
  conn->guard_ = std::move(opened.guard);
  XConnectionHooks::install(conn.get());
  return conn;
}

std::unique_ptr<XConnection> XConnection::open_for_worker() {
  return open_chain(0, 0, nullptr);
}

std::unique_ptr<XConnection> XConnection::open_for_host(const char* name) {
  return open_chain(0, kCallerConnectionMs, name);
}

void XConnection::begin_call() { begin_guarded_call(guard_); }

void XConnection::end_call() { end_guarded_call(guard_); }

XConnectionPtr open_time_limited_connection(const char* name) {
  return XConnection::open_chain(kCallerConnectionMs, 0, name);
}

}  // namespace kavrix
