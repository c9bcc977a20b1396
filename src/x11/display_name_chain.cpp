#include "x11/display_name_chain.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/monotonic_clock.h"
#include "x11/display_address.h"
#include "x11/server_answer.h"
#include "x11/x_connection.h"

namespace kavrix {

namespace {

// The whole chain of names, and the least that any one name gets when
// earlier ones used the budget up.
constexpr int64_t kChainBudgetMs = 2000;
constexpr int64_t kMinAttemptMs = 250;

// Connection attempts on this thread end when this becomes readable.
thread_local int t_abort_fd = -1;

// One try of one name.
ConnectAttempt open_name_once(const std::string& name, int64_t deadline_ms, int abort_fd,
                              const ConnectionGuard& guard, OpenedDisplay* out) {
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
        return ConnectAttempt::kAborted;
      case ServerAnswer::kHungUp:
        return ConnectAttempt::kHungUp;
      case ServerAnswer::kNoServer:
      case ServerAnswer::kSilent:
        return ConnectAttempt::kGaveUp;
    }
  }
  return open_with_deadline(name, deadline_ms, abort_fd, guard, out);
}

// One name of the chain: its server must answer a set-up on a socket of our
// own before XOpenDisplay may try it. A server that hangs up at once may be
// resetting itself because its last client has just left (the previous call
// of the library, say), which ends every connection it has taken meanwhile:
// such a name gets one more try, and so does one whose connection was lost
// inside XOpenDisplay. A refusal is final: asking again only repeats it.
ConnectAttempt open_name(const std::string& name, int64_t budget_end_ms, int abort_fd,
                         const ConnectionGuard& guard, OpenedDisplay* out) {
  auto deadline = [&] {
    const int64_t floor = now_ms() + kMinAttemptMs;
    return budget_end_ms > floor ? budget_end_ms : floor;
  };
  ConnectAttempt attempt = open_name_once(name, deadline(), abort_fd, guard, out);
  if (attempt == ConnectAttempt::kHungUp) {
    attempt = open_name_once(name, deadline(), abort_fd, guard, out);
  }
  return attempt;
}

}  // namespace

int exchange_connect_abort_fd(int fd) {
  const int previous = t_abort_fd;
  t_abort_fd = fd;
  return previous;
}

bool open_display_chain(const ConnectionGuard& guard, OpenedDisplay* out,
                        const char* only_name) {
  const int64_t budget_end = now_ms() + kChainBudgetMs;
  const int abort_fd = t_abort_fd;
  if (only_name && only_name[0]) {
    OpenedDisplay opened;
    if (open_name(only_name, budget_end, abort_fd, guard, &opened) != ConnectAttempt::kOpened) {
      return false;
    }
    *out = std::move(opened);
    return true;
  }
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
    OpenedDisplay opened;
    const ConnectAttempt attempt = open_name(name, budget_end, abort_fd, guard, &opened);
    if (attempt == ConnectAttempt::kAborted) return false;
    if (attempt != ConnectAttempt::kOpened) continue;
    *out = std::move(opened);
    return true;
  }
  return false;
}

}  // namespace kavrix
