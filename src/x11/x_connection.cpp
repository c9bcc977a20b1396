#include "x11/x_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// After everything else: Xlibint.h defines min and max as macros.
#include "common/monotonic_clock.h"
#include "x11/display_address.h"
#include "x11/server_answer.h"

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
// * Xlib waits for a server without a time limit: for the connection, for
//   the set-up reply and for the replies XOpenDisplay asks for before it
//   returns. A server that is stopped or a host that drops packets would hold
//   the caller for as long as that lasts. So every display name is first
//   tested on a socket of the library's own, with a deadline (server_answer.h),
//   and XOpenDisplay runs only for a server that has just answered. Even then
//   it runs on a short-lived thread of its own, which the opener waits for
//   with the same deadline: a server that stops answering in between leaves
//   that thread waiting instead of the caller. Such a thread closes whatever
//   it got once the server answers again or goes away. It may hold Xlib's
//   global lock meanwhile (Xlib takes it around its connection set-up), which
//   delays every other XOpenDisplay of the process until then; the library's
//   own openers still give up on time. The whole chain of names shares one
//   budget, and a name is tried only once.
//
// Xlib 1.8 sets itself up for threads on load; XInitThreads is still called
// once before the first connection, which is a no-op there and keeps older
// Xlibs safe for the worker threads that hold connections of their own.

namespace {

// The whole chain of names, and the least that any one name gets when
// earlier ones used the budget up.
constexpr int64_t kChainBudgetMs = 2000;
constexpr int64_t kMinAttemptMs = 250;

// How long a connection from open_display may stay open: far longer than
// its few requests take from a server that answers. A local socket moves even
// a full-screen core image of a 4K screen (33 MB) in well under a second. A
// display over TCP may sit behind a slow link (ssh -X forwards to
// localhost:10 and up, often at a few MB/s), where the same image takes ten
// seconds or more: such connections get ten times as long.
constexpr int64_t kCallerConnectionMs = 3000;
constexpr int64_t kRemoteCallerConnectionMs = 30000;

// The guard's limit for the connection on socket `fd`.
int64_t caller_connection_ms(int fd, int64_t local_ms) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
      addr.ss_family == AF_UNIX) {
    return local_ms;
  }
  return local_ms > kRemoteCallerConnectionMs ? local_ms : kRemoteCallerConnectionMs;
}

// The open attempt in progress on this thread, if any.
thread_local sigjmp_buf* t_opening = nullptr;

// The library connection that this thread is closing, if any: it has already
// left the registry (see ~XConnection) and still has its exit handler.
thread_local Display* t_closing = nullptr;

// Connection attempts on this thread end when this becomes readable.
thread_local int t_abort_fd = -1;

// `*lost`: the connection was lost while Xlib was setting it up (rather
// than refused, or never made).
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

// Closes a Display that has none of the library's hooks: a connection lost
// meanwhile ends in the jump, and the Display is abandoned.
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

}  // namespace

// Shared by an opener and the thread that runs XOpenDisplay for it; whoever
// lets go last frees it. For a connection of the host's thread the same
// thread then stays as its guard until the connection closes.
struct OpenHandoff {
  std::mutex mutex;
  std::string name;
  Display* display = nullptr;
  bool lost = false;       // with no display: the connection was lost in the set-up
  bool done = false;       // display and lost hold the outcome
  bool abandoned = false;  // the opener has gone: the thread closes what it gets
  int done_fd = -1;        // readable once done
  int64_t guard_ms = 0;    // > 0: shut the connection down when open this long
  int release_fd = -1;     // readable once the connection is closed
  pthread_t thread{};      // the opening thread, joined unless abandoned
  ~OpenHandoff() {
    if (done_fd >= 0) close(done_fd);
    if (release_fd >= 0) close(release_fd);
  }
};

namespace {

void* run_open(void* arg) {
  std::shared_ptr<OpenHandoff> handoff = std::move(*static_cast<std::shared_ptr<OpenHandoff>*>(arg));
  delete static_cast<std::shared_ptr<OpenHandoff>*>(arg);
  bool lost = false;
  Display* display = open_attempt(handoff->name.c_str(), &lost);
  bool abandoned;
  int guarded = -1;
  {
    std::lock_guard<std::mutex> lock(handoff->mutex);
    abandoned = handoff->abandoned;
    if (!abandoned) {
      // A descriptor of our own for the socket, taken before the opener can
      // close the connection: shutting it down later can never reach a
      // descriptor that has been reused for something else.
      if (display && handoff->guard_ms > 0) {
        guarded = fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
      }
      handoff->display = display;
      handoff->lost = lost;
      handoff->done = true;
    }
  }
  if (abandoned) {
    if (display) close_unhooked(display);
    return nullptr;
  }
  const uint64_t one = 1;
  (void)!write(handoff->done_fd, &one, sizeof one);
  if (guarded >= 0) {
    // The connection serves one call on the host's thread, which nothing
    // else can wake: a request still unanswered at the limit fails, and the
    // connection counts as lost. Only the reading side is shut: libxcb waits
    // for input whenever it waits at all, so it wakes, reads the end of the
    // stream and reports the connection lost. A shut writing side would
    // instead raise SIGPIPE on the host's thread at the next request.
    const int64_t limit_ms = caller_connection_ms(guarded, handoff->guard_ms);
    if (wait_for_fd(handoff->release_fd, POLLIN, now_ms() + limit_ms, -1) ==
        ServerAnswer::kSilent) {
      shutdown(guarded, SHUT_RD);
    }
    close(guarded);
  }
  return nullptr;
}

// Starts run_open with every signal blocked, so the host's handlers keep
// running on the host's own threads. The thread is joined once it is done
// (at the close of the connection it guards), so that no thread or
// descriptor of a call outlives it; only a thread that the opener gave up on
// is detached.
bool start_open_thread(const std::shared_ptr<OpenHandoff>& handoff) {
  auto* arg = new (std::nothrow) std::shared_ptr<OpenHandoff>(handoff);
  if (!arg) return false;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(&handoff->thread, nullptr, &run_open, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) delete arg;
  return started;
}

enum class Attempt {
  kOpened,
  kRefused,  // XOpenDisplay failed: refused (a wrong cookie, say), or no such name
  kHungUp,   // the server hung up, or the connection was lost in Xlib's set-up
  kGaveUp,   // nothing there, or no answer in time
  kAborted,
};

struct Opened {
  Display* display = nullptr;
  std::shared_ptr<OpenHandoff> guard;  // null when nothing guards the connection
};

// XOpenDisplay of `name`, given up at the deadline or on the abort
// descriptor. With `guard_ms` > 0 the opening thread then guards the
// connection's lifetime.
Attempt open_with_deadline(const std::string& name, int64_t deadline_ms, int abort_fd,
                           int64_t guard_ms, Opened* out) {
  std::shared_ptr<OpenHandoff> handoff;
  try {
    handoff = std::make_shared<OpenHandoff>();
    handoff->name = name;
  } catch (...) {
    return Attempt::kGaveUp;
  }
  handoff->done_fd = eventfd(0, EFD_CLOEXEC);
  if (guard_ms > 0) {
    handoff->release_fd = eventfd(0, EFD_CLOEXEC);
    if (handoff->release_fd >= 0) handoff->guard_ms = guard_ms;
  }
  if (handoff->done_fd < 0 || !start_open_thread(handoff)) {
    // No thread to spare: XOpenDisplay here could wait for good, so the name
    // counts as having no server.
    return Attempt::kGaveUp;
  }
  const ServerAnswer waited = wait_for_fd(handoff->done_fd, POLLIN, deadline_ms, abort_fd);
  std::unique_lock<std::mutex> lock(handoff->mutex);
  if (handoff->done) {  // also when it came just after the deadline
    out->display = handoff->display;
    const bool guarding = out->display && handoff->guard_ms > 0;
    lock.unlock();
    if (guarding) {
      out->guard = handoff;  // joined when the connection closes
    } else {
      pthread_join(handoff->thread, nullptr);  // it returns right after the outcome
    }
    if (out->display) return Attempt::kOpened;
    return handoff->lost ? Attempt::kHungUp : Attempt::kRefused;
  }
  handoff->abandoned = true;
  pthread_detach(handoff->thread);
  return waited == ServerAnswer::kAborted ? Attempt::kAborted : Attempt::kGaveUp;
}

// One try of one name.
Attempt open_name_once(const std::string& name, int64_t deadline_ms, int abort_fd,
                       int64_t guard_ms, Opened* out) {
  int checked = -1;
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{checked};  // kept open until XOpenDisplay is done (server_answer.h)
  DisplayNameParts parts;
  // A name this parser does not know goes to Xlib untested, still under the
  // deadline; so does a host name, whose look-up may wait on the network for
  // longer than any deadline (the opening thread does it instead).
  if (parse_display_name(name.c_str(), &parts) && !tcp_needs_lookup(parts)) {
    switch (check_display_answers(parts, deadline_ms, abort_fd, &checked)) {
      case ServerAnswer::kAnswers:
        break;
      case ServerAnswer::kAborted:
        return Attempt::kAborted;
      case ServerAnswer::kHungUp:
        return Attempt::kHungUp;
      case ServerAnswer::kNoServer:
      case ServerAnswer::kSilent:
        return Attempt::kGaveUp;
    }
  }
  return open_with_deadline(name, deadline_ms, abort_fd, guard_ms, out);
}

// One name of the chain: its server must answer a set-up on a socket of our
// own before XOpenDisplay may try it. A server that hangs up at once may be
// resetting itself because its last client has just left (the previous call
// of the library, say), which ends every connection it has taken meanwhile:
// such a name gets one more try, and so does one whose connection was lost
// inside XOpenDisplay. A refusal is final: asking again only repeats it.
Attempt open_name(const std::string& name, int64_t budget_end_ms, int abort_fd, int64_t guard_ms,
                  Opened* out) {
  auto deadline = [&] {
    const int64_t floor = now_ms() + kMinAttemptMs;
    return budget_end_ms > floor ? budget_end_ms : floor;
  };
  Attempt attempt = open_name_once(name, deadline(), abort_fd, guard_ms, out);
  if (attempt == Attempt::kHungUp) attempt = open_name_once(name, deadline(), abort_fd, guard_ms, out);
  return attempt;
}

}  // namespace

int exchange_connect_abort_fd(int fd) {
  const int previous = t_abort_fd;
  t_abort_fd = fd;
  return previous;
}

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

  // The connection's entry is looked at only under the lock: once it is out
  // of the registry its owner may free it.
  static bool find(Display* display, int error_code = 0) {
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
    (void)find(display, err->errorCode);
    *ret_code = 0;  // the request failed
    return True;    // handled: Xlib's error handler is not called
  }

  static int on_io_error(Display* display) {
    if (find(display)) return 0;  // the exit handler below takes over
    if (display == t_closing) return 0;  // the same, see ~XConnection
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

  // The chain of names; with `lifetime_ms` > 0 the connection is shut down
  // when it is still open that long after it was opened.
  static std::unique_ptr<XConnection> open_chain(int64_t lifetime_ms);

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

namespace {

// Tells the guard of a connection, if any, that it is closed, and waits for
// it to end.
void release_guard(const std::shared_ptr<OpenHandoff>& guard) {
  if (!guard) return;
  const uint64_t one = 1;
  (void)!write(guard->release_fd, &one, sizeof one);
  pthread_join(guard->thread, nullptr);
}

}  // namespace

XConnection::~XConnection() {
  // Out of the registry before the Display is freed: a connection opened
  // meanwhile may get the same address, and its errors must not be taken
  // for this one's. A connection lost inside XCloseDisplay still reaches the
  // exit handler, through t_closing. Xlib sends nothing on a connection it
  // has marked broken, so closing a dead connection only frees it. The
  // guard, if any, still watches the close.
  XConnectionHooks::remove(this);
  if (display_) {
    t_closing = display_;
    XCloseDisplay(display_);
    t_closing = nullptr;
  }
  release_guard(guard_);
}

std::unique_ptr<XConnection> XConnectionHooks::open_chain(int64_t lifetime_ms) {
  install_process_handlers();
  const int64_t budget_end = now_ms() + kChainBudgetMs;
  const int abort_fd = t_abort_fd;
  // Xlib's default name is DISPLAY itself, so the chain's first two names
  // are one; with DISPLAY unset it has none.
  const char* from_env = std::getenv("DISPLAY");
  const std::string names[] = {from_env ? from_env : "", ":99", ":0"};
  constexpr int kNames = sizeof names / sizeof names[0];
  for (int i = 0; i < kNames; ++i) {
    const std::string& name = names[i];
    if (name.empty()) continue;
    bool tried = false;
    for (int j = 0; j < i; ++j) tried = tried || names[j] == name;
    if (tried) continue;
    Opened opened;
    const Attempt attempt =
        open_name(name, budget_end, abort_fd, lifetime_ms, &opened);
    if (attempt == Attempt::kAborted) return nullptr;
    if (attempt != Attempt::kOpened) continue;
    Display* display = opened.display;
    std::unique_ptr<XConnection> conn(new (std::nothrow) XConnection(display));
    if (!conn || !add(conn.get())) {
      // No memory, or the registry is full: without the hooks this connection
      // could end the host, so it is closed unhooked, as an open attempt.
      if (conn) conn->display_ = nullptr;
      close_unhooked(display);
      release_guard(opened.guard);
      return nullptr;
    }
    conn->guard_ = std::move(opened.guard);
    conn->install_hooks();
    return conn;
  }
  return nullptr;
}

std::unique_ptr<XConnection> XConnection::open() { return XConnectionHooks::open_chain(0); }

XConnectionPtr open_display() { return XConnectionHooks::open_chain(kCallerConnectionMs); }

}  // namespace kavrix
