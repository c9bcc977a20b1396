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
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace kavrix {

class XConnection;

// The registry of the library's own connections and the handlers Xlib calls
// for them. Every function may run on any thread.
struct XConnectionHooks {
  // XInitThreads and the library's I/O error handler, once per process;
  // called before the first connection is opened.
  static void install_process_handlers();

  // Enters `conn` in the registry; false when it is full.
  static bool add(XConnection* conn);

  // Takes `conn` out of the registry. A connection opened afterwards may get
  // the same Display address; its errors are not taken for this one's.
  static void remove(XConnection* conn);

  // Gives the registered `conn` its exit handler and its error hook.
  static void install(XConnection* conn);

  // XCloseDisplay of a connection that remove() has just taken out of the
  // registry: a connection lost meanwhile still reaches its exit handler.
  static void close_removed(Display* display);

 private:
  static bool find(Display* display, int error_code = 0);
  static int on_reply_error(Display* display, xError* err, XExtCodes*, int* ret_code);
  static int on_io_error(Display* display);
  static void on_io_exit(Display* display, void* user_data);
};

// XOpenDisplay of `name` on this thread. `*lost`: the connection was lost
// while Xlib was setting it up (rather than refused, or never made); the
// half-made Display is then abandoned.
Display* open_attempt(const char* name, bool* lost);

// Closes a Display that has none of the library's hooks: a connection lost
// meanwhile ends in the same jump as in open_attempt, and the Display is
// abandoned.
void close_unhooked(Display* display);

}  // namespace kavrix
