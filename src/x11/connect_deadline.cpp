#include "x11/connect_deadline.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "common/monotonic_clock.h"
#include "x11/server_answer.h"
#include "x11/x_error_hooks.h"

namespace kavrix {

namespace {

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
  int64_t call_ms = 0;     // > 0: shut it down when one call lasts this long
  std::atomic<int64_t> call_started_ms{0};  // the call in progress; 0: none
  int release_fd = -1;     // readable once the connection is closed
  pthread_t thread{};      // the opening thread, joined unless abandoned
  ~OpenHandoff() {
    if (done_fd >= 0) close(done_fd);
    if (release_fd >= 0) close(release_fd);
  }
};

namespace {

// Opening threads that are inside Xlib (XOpenDisplay, or the close of a
// display nobody waits for any more).
std::atomic<int> g_threads_in_xlib{0};

void* run_open(void* arg) {
  std::shared_ptr<OpenHandoff> handoff = std::move(*static_cast<std::shared_ptr<OpenHandoff>*>(arg));
  delete static_cast<std::shared_ptr<OpenHandoff>*>(arg);
  bool lost = false;
  g_threads_in_xlib.fetch_add(1);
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
      if (display && (handoff->guard_ms > 0 || handoff->call_ms > 0)) {
        guarded = fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
      }
      handoff->display = display;
      handoff->lost = lost;
      handoff->done = true;
    }
  }
  if (abandoned) {
    if (display) close_unhooked(display);
    g_threads_in_xlib.fetch_sub(1);
    return nullptr;
  }
  g_threads_in_xlib.fetch_sub(1);
  const uint64_t one = 1;
  (void)!write(handoff->done_fd, &one, sizeof one);
  if (guarded >= 0) {
    // Only the reading side is shut: libxcb waits for input whenever it
    // waits at all, so it wakes, reads the end of the stream and reports the
    // connection lost. A shut writing side would instead raise SIGPIPE on
    // the caller's thread at the next request.
    if (handoff->guard_ms > 0) {
      // The connection serves one call on the host's thread, which nothing
      // else can wake: a request still unanswered at the limit fails.
      const int64_t limit_ms = caller_connection_ms(guarded, handoff->guard_ms);
      if (wait_for_fd(handoff->release_fd, POLLIN, now_ms() + limit_ms, -1) ==
          ServerAnswer::kSilent) {
        shutdown(guarded, SHUT_RD);
      }
    } else {
      // A long-lived connection of the host's: each call on it gets the
      // limit. Looking twice a second costs nothing next to a call, and
      // ends a stalled one within half a second of its limit.
      const int64_t limit_ms = caller_connection_ms(guarded, handoff->call_ms);
      constexpr int64_t kLookMs = 500;
      while (wait_for_fd(handoff->release_fd, POLLIN, now_ms() + kLookMs, -1) ==
             ServerAnswer::kSilent) {
        const int64_t started = handoff->call_started_ms.load(std::memory_order_acquire);
        if (started != 0 && now_ms() - started >= limit_ms) {
          shutdown(guarded, SHUT_RD);
          (void)wait_for_fd(handoff->release_fd, POLLIN, INT64_MAX, -1);
          break;
        }
      }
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

}  // namespace

int opening_threads_in_xlib() { return g_threads_in_xlib.load(); }

ConnectAttempt open_with_deadline(const std::string& name, int64_t deadline_ms, int abort_fd,
                                  const ConnectionGuard& guard, OpenedDisplay* out) {
  std::shared_ptr<OpenHandoff> handoff;
  try {
    handoff = std::make_shared<OpenHandoff>();
    handoff->name = name;
  } catch (...) {
    return ConnectAttempt::kGaveUp;
  }
  handoff->done_fd = eventfd(0, EFD_CLOEXEC);
  if (guard.any()) {
    handoff->release_fd = eventfd(0, EFD_CLOEXEC);
    if (handoff->release_fd >= 0) {
      handoff->guard_ms = guard.lifetime_ms;
      handoff->call_ms = guard.lifetime_ms > 0 ? 0 : guard.call_ms;
    }
  }
  if (handoff->done_fd < 0 || !start_open_thread(handoff)) {
    // No thread to spare: XOpenDisplay here could wait for good, so the name
    // counts as having no server.
    return ConnectAttempt::kGaveUp;
  }
  const ServerAnswer waited = wait_for_fd(handoff->done_fd, POLLIN, deadline_ms, abort_fd);
  std::unique_lock<std::mutex> lock(handoff->mutex);
  if (handoff->done) {  // also when it came just after the deadline
    out->display = handoff->display;
    const bool guarding = out->display && (handoff->guard_ms > 0 || handoff->call_ms > 0);
    lock.unlock();
    if (guarding) {
      out->guard = handoff;  // joined when the connection closes
    } else {
      pthread_join(handoff->thread, nullptr);  // it returns right after the outcome
    }
    if (out->display) return ConnectAttempt::kOpened;
    return handoff->lost ? ConnectAttempt::kHungUp : ConnectAttempt::kRefused;
  }
  handoff->abandoned = true;
  pthread_detach(handoff->thread);
  return waited == ServerAnswer::kAborted ? ConnectAttempt::kAborted : ConnectAttempt::kGaveUp;
}

void begin_guarded_call(const std::shared_ptr<OpenHandoff>& guard) {
  if (guard && guard->call_ms > 0) {
    const int64_t now = now_ms();
    guard->call_started_ms.store(now != 0 ? now : 1, std::memory_order_release);
  }
}

void end_guarded_call(const std::shared_ptr<OpenHandoff>& guard) {
  if (guard && guard->call_ms > 0) guard->call_started_ms.store(0, std::memory_order_release);
}

void release_guard(const std::shared_ptr<OpenHandoff>& guard) {
  if (!guard) return;
  const uint64_t one = 1;
  (void)!write(guard->release_fd, &one, sizeof one);
  pthread_join(guard->thread, nullptr);
}

}  // namespace kavrix
