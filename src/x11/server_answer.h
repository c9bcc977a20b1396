// Whether an X server answers a connection set-up in time, tested on a
// socket of the library's own before XOpenDisplay, which would wait for the
// answer without a time limit.
#pragma once

#include <cstdint>

#include "x11/display_address.h"

namespace kavrix {

enum class ServerAnswer {
  kAnswers,   // a set-up reply began: success, failure or a demand to authenticate
  kNoServer,  // nothing listens, or the server hung up: XOpenDisplay fails at once
  kSilent,    // no answer by the deadline: XOpenDisplay would wait
  kAborted,   // the abort descriptor became readable first
};

// Connects to the candidates in Xlib's order and sends a set-up request
// without authorisation on the first that accepts; waits for the first byte
// of the reply until `deadline_ms` (monotonic clock) or until `abort_fd`
// (-1: none) is readable. A connection that never completes counts as
// silent, as Xlib would wait for it too.
ServerAnswer check_server_answers(const DisplayAddress& address, int64_t deadline_ms,
                                  int abort_fd);

// Waits until `fd` shows one of `events`, or until the deadline or the abort
// descriptor. Gives kAnswers for the event, kSilent for the deadline.
ServerAnswer wait_for_fd(int fd, short events, int64_t deadline_ms, int abort_fd);

}  // namespace kavrix
