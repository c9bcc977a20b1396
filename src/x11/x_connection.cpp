#include "x11/x_connection.h"

#include <csetjmp>
#include <cstdlib>
#include <mutex>

#include <X11/Xlibint.h>

namespace kavrix {

// How Xlib's failures are kept away from the host:
//
// * A refused request (BadMatch for a rectangle outside the root window, say)
//   would reach the process-wide error handler, whose default prints and
//   exits. Every library connection gets an extension record of its own with
//   an error hook (XAddExtension + XESetError). Xlib asks such hooks first for
//   errors in replies, so the hook records the code and swallows the error;
//   the request then simply fails. The host's own handler is never touched and
//   still sees every error of the host's own connections.
//
// * A lost connection ends in the process-wide I/O error handler and then in
//   the connection's exit handler, which by default exits. The library
//   installs its I/O error handler once and forwards every connection that is
//   not its own to the handler it replaced; its own connections get an exit
//   handler that marks them dead and returns. Their owner then closes them on
//   the same thread, which is the thread Xlib left holding the display lock.
//
// * The connection can also be lost inside XOpenDisplay, in the requests Xlib
//   makes before it hands the Display out (the default GCs, the resource
//   database). That Display still has Xlib's default exit handler, which
//   ends the process, and it cannot be replaced in time: Xlib reads it before
//   it calls the I/O error handler. So while this thread opens a connection,
//   the I/O error handler does not return to Xlib but jumps back to the open
//   attempt, which then counts as failed. The half-made Display and its
//   socket are abandoned; nothing uses them again.
//
// Xlib 1.8 sets itself up for threads on load; XInitThreads is still called
// once before the first connection, which is a no-op there and keeps older
// Xlibs safe for the worker threads that hold connections of their own.

namespace {

// The open attempt in progress on this thread, if any.
thread_local sigjmp_buf* t_opening = nullptr;

Display* open_attempt(const char* name) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_opening = nullptr;
    return nullptr;  // lost while Xlib was setting it up
  }
  t_opening = &jump;
  Display* display = XOpenDisplay(name);
  t_opening = nullptr;
  return display;
}

}  // namespace

struct XConnectionHooks {
  static constexpr int kMaxConnections = 64;

  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static XConnection** registry() {
    static XConnection* entries[kMaxConnections];
    return entries;
  }
  static XIOErrorHandler& previous_io_handler() {
    static XIOErrorHandler handler = nullptr;
    return handler;
  }

  static XConnection* find(Display* display) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    XConnection** entries = registry();
    for (int i = 0; i < kMaxConnections; ++i) {
      if (entries[i] && entries[i]->display_ == display) return entries[i];
    }
    return nullptr;
  }

  static bool add(XConnection* conn) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    XConnection** entries = registry();
    for (int i = 0; i < kMaxConnections; ++i) {
      if (!entries[i]) {
        entries[i] = conn;
        return true;
      }
    }
    return false;
  }

  static void remove(XConnection* conn) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    XConnection** entries = registry();
    for (int i = 0; i < kMaxConnections; ++i) {
      if (entries[i] == conn) entries[i] = nullptr;
    }
  }

  // Runs inside Xlib while it reads a reply: record only, no Xlib calls.
  static int on_reply_error(Display* display, xError* err, XExtCodes*, int* ret_code) {
    if (XConnection* conn = find(display)) {
      conn->last_error_.store(err->errorCode, std::memory_order_release);
    }
    *ret_code = 0;  // the request failed
    return True;    // handled: Xlib's error handler is not called
  }

  static int on_io_error(Display* display) {
    if (find(display)) return 0;  // the exit handler below takes over
    if (sigjmp_buf* jump = t_opening) siglongjmp(*jump, 1);  // see open_attempt
    XIOErrorHandler previous = previous_io_handler();
    return previous ? previous(display) : 0;
  }

  // Xlib released the display's mutex before it called the handlers, in
  // the belief that it would never return; the request that failed unlocks
  // it once more on its way out. Taking it again here keeps that balanced.
  static void on_io_exit(Display* display, void* user_data) {
    static_cast<XConnection*>(user_data)->dead_.store(true, std::memory_order_release);
    LockDisplay(display);
  }

  static void install_process_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
      XInitThreads();
      previous_io_handler() = XSetIOErrorHandler(&on_io_error);
    });
  }
};

XConnection::XConnection(Display* display) : display_(display) {}

void XConnection::install_hooks() {
  XSetIOErrorExitHandler(display_, &XConnectionHooks::on_io_exit, this);
  if (XExtCodes* codes = XAddExtension(display_)) {
    XESetError(display_, codes->extension, &XConnectionHooks::on_reply_error);
  }
}

XConnection::~XConnection() {
  // Xlib sends nothing on a connection it has marked broken, so closing a dead
  // connection only frees it.
  XCloseDisplay(display_);
  XConnectionHooks::remove(this);
}

std::unique_ptr<XConnection> XConnection::open() {
  XConnectionHooks::install_process_handlers();
  const char* names[] = {nullptr, std::getenv("DISPLAY"), ":99", ":0"};
  for (const char* name : names) {
    Display* display = open_attempt(name);
    if (!display) continue;
    std::unique_ptr<XConnection> conn(new (std::nothrow) XConnection(display));
    if (!conn) {
      XCloseDisplay(display);
      return nullptr;
    }
    if (!XConnectionHooks::add(conn.get())) {
      // Registry full: without the hooks this connection could end the host.
      return nullptr;  // the destructor closes it
    }
    conn->install_hooks();
    return conn;
  }
  return nullptr;
}

XConnectionPtr open_display() { return XConnection::open(); }

}  // namespace kavrix
