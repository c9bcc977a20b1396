#include "x11/x_error_hooks.h"

#include <csetjmp>
#include <mutex>

// After everything else: Xlibint.h defines min and max as macros.
#include "x11/x_connection.h"

#include <X11/Xlibint.h>

namespace kavrix {

namespace {

constexpr int kMaxConnections = 256;

// The open attempt in progress on this thread, if any.
thread_local sigjmp_buf* t_opening = nullptr;

// The library connection that this thread is closing, if any: it has already
// left the registry (see ~XConnection) and still has its exit handler.
thread_local Display* t_closing = nullptr;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

XConnection** registry() {
  static XConnection* entries[kMaxConnections];
  return entries;
}

XIOErrorHandler& previous_io_handler() {
  static XIOErrorHandler handler = nullptr;
  return handler;
}

}  // namespace

Display* open_attempt(const char* name, bool* lost) {
  sigjmp_buf jump;
  *lost = false;
  if (sigsetjmp(jump, 0) != 0) {
    t_opening = nullptr;
    *lost = true;
    return nullptr;
  }
  t_opening = &jump;
  Display* display = XOpenDisplay(name);
  t_opening = nullptr;
  return display;
}

void close_unhooked(Display* display) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_opening = nullptr;
    return;
  }
  t_opening = &jump;
  XCloseDisplay(display);
  t_opening = nullptr;
}

// The connection's entry is looked at only under the lock: once it is out
// of the registry its owner may free it.
bool XConnectionHooks::find(Display* display, int error_code) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  XConnection** entries = registry();
  for (int i = 0; i < kMaxConnections; ++i) {
    if (entries[i] && entries[i]->display_ == display) {
      if (error_code != 0) entries[i]->last_error_.store(error_code, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool XConnectionHooks::add(XConnection* conn) {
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

void XConnectionHooks::remove(XConnection* conn) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  XConnection** entries = registry();
  for (int i = 0; i < kMaxConnections; ++i) {
    if (entries[i] == conn) entries[i] = nullptr;
  }
}

// Runs inside Xlib while it reads a reply: record only, no Xlib calls.
int XConnectionHooks::on_reply_error(Display* display, xError* err, XExtCodes*, int* ret_code) {
  (void)find(display, err->errorCode);
  *ret_code = 0;  // the request failed
  return True;    // handled: Xlib's error handler is not called
}

int XConnectionHooks::on_io_error(Display* display) {
  if (find(display)) return 0;  // the exit handler below takes over
  if (display == t_closing) return 0;  // the same, see close_removed
  if (sigjmp_buf* jump = t_opening) siglongjmp(*jump, 1);  // see open_attempt
  XIOErrorHandler previous = previous_io_handler();
  return previous ? previous(display) : 0;
}

// Xlib released the display's mutex before it called the handlers, in
// the belief that it would never return; the request that failed unlocks
// it once more on its way out. Taking it again here keeps that balanced.
void XConnectionHooks::on_io_exit(Display* display, void* user_data) {
  static_cast<XConnection*>(user_data)->dead_.store(true, std::memory_order_release);
  LockDisplay(display);
}

// Xlib 1.8 sets itself up for threads on load; XInitThreads is still called
// once before the first connection, which is a no-op there and keeps older
// Xlibs safe for the worker threads that hold connections of their own.
void XConnectionHooks::install_process_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_io_handler() = XSetIOErrorHandler(&on_io_error);
  });
}

void XConnectionHooks::install(XConnection* conn) {
  Display* display = conn->display_;
  XSetIOErrorExitHandler(display, &on_io_exit, conn);
  if (XExtCodes* codes = XAddExtension(display)) {
    XESetError(display, codes->extension, &on_reply_error);
  }
}

void XConnectionHooks::close_removed(Display* display) {
  t_closing = display;
  XCloseDisplay(display);
  t_closing = nullptr;
}

}  // namespace kavrix
