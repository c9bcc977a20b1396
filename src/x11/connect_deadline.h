// XOpenDisplay with a deadline. Xlib waits for a server without a time
// limit: for the connection, for the set-up reply and for the replies
// XOpenDisplay asks for before it returns. A server that is stopped or a host
// that drops packets would hold the caller for as long as that lasts. So
// XOpenDisplay runs on a short-lived thread of its own, which the opener
// waits for with a deadline: a server that stops answering meanwhile leaves
// that thread waiting instead of the caller. Such a thread closes whatever it
// got once the server answers again or goes away. It may hold Xlib's global
// lock meanwhile (Xlib takes it around its connection set-up), which delays
// every other XOpenDisplay of the process until then; the library's own
// openers still give up on time.
//
// The same thread can then guard the connection's lifetime: it shuts the
// connection down when it is still open after a limit, so that a server that
// stops answering after the set-up cannot hold a caller either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <X11/Xlib.h>

namespace kavrix {

// How long a connection from open_time_limited_connection may stay open: far
// longer than its few requests take from a server that answers. A local
// socket moves even a full-screen core image of a 4K screen (33 MB) in well
// under a second. A display over TCP may sit behind a slow link (ssh -X
// forwards to localhost:10 and up, often at a few MB/s), where the same image
// takes ten seconds or more: such connections get ten times as long.
constexpr int64_t kCallerConnectionMs = 3000;
constexpr int64_t kRemoteCallerConnectionMs = 30000;

// Shared by an opener and the thread that runs XOpenDisplay for it.
struct OpenHandoff;

// What the opening thread watches once the connection is open: its whole
// lifetime, or each call made on it. Either limit shuts the connection down
// (kRemoteCallerConnectionMs at least when its socket is not local), after
// which every request fails and the connection counts as lost.
struct ConnectionGuard {
  int64_t lifetime_ms = 0;  // > 0: when it is still open this long
  int64_t call_ms = 0;      // > 0: when one call between begin_guarded_call
                            // and end_guarded_call lasts this long
  bool any() const { return lifetime_ms > 0 || call_ms > 0; }
};

enum class ConnectAttempt {
  kOpened,
  kRefused,  // XOpenDisplay failed: refused (a wrong cookie, say), or no such name
  kHungUp,   // the server hung up, or the connection was lost in Xlib's set-up
  kGaveUp,   // nothing there, or no answer in time
  kAborted,
};

struct OpenedDisplay {
  Display* display = nullptr;
  std::shared_ptr<OpenHandoff> guard;  // null when nothing guards the connection
};

// XOpenDisplay of `name`, given up at `deadline_ms` (monotonic clock) or once
// `abort_fd` (-1: none) is readable. With a `guard`, the opening thread then
// stays to watch the connection as ConnectionGuard says. On kOpened, `out`
// holds the Display, which has none of the library's hooks yet, and its
// guard.
ConnectAttempt open_with_deadline(const std::string& name, int64_t deadline_ms, int abort_fd,
                                  const ConnectionGuard& guard, OpenedDisplay* out);

// Marks the start and the end of one call on a connection whose guard
// watches calls (ConnectionGuard::call_ms); nothing for any other guard.
void begin_guarded_call(const std::shared_ptr<OpenHandoff>& guard);
void end_guarded_call(const std::shared_ptr<OpenHandoff>& guard);

// Tells the guard of a connection, if any, that the connection is closed,
// and waits for it to end.
void release_guard(const std::shared_ptr<OpenHandoff>& guard);

// How many opening threads are inside Xlib now: some a deadline gave up on
// may still be waiting on a server that stalls, and go on when it does.
int opening_threads_in_xlib();

}  // namespace kavrix
