// Whether an X server answers a connection set-up in time, tested on a
// socket of the library's own before XOpenDisplay, which would wait for the
// answer without a time limit.
#pragma once

#include <cstdint>
#include <vector>

#include "x11/display_address.h"

namespace kavrix {

enum class ServerAnswer {
  kAnswers,   // a set-up reply began: success, failure or a demand to authenticate
  kNoServer,  // nothing listens: XOpenDisplay fails at once
  kHungUp,    // the connection was taken and then closed without an answer
  kSilent,    // no answer by the deadline: XOpenDisplay would wait
  kAborted,   // the abort descriptor became readable first
};

// Connects to the candidates in Xlib's order and sends a set-up request
// without authorisation on the first that accepts; waits for the first byte
// of the reply until `deadline_ms` (monotonic clock) or until `abort_fd`
// (-1: none) is readable. A connection that never completes counts as
// silent, as Xlib would wait for it too.
//
// On kAnswers `*connection` holds that socket, still open, and the caller
// closes it once XOpenDisplay has connected: a server with no other client
// resets itself when its last client leaves, and would drop Xlib's
// connection in the middle of its set-up. Otherwise it is -1.
ServerAnswer check_server_answers(const std::vector<SocketAddress>& candidates,
                                  int64_t deadline_ms, int abort_fd, int* connection);

// The same for a display name's parts, in Xlib's order: the local sockets,
// then TCP (resolved only when it comes to that).
ServerAnswer check_display_answers(const DisplayNameParts& parts, int64_t deadline_ms,
                                   int abort_fd, int* connection);

// Waits until `fd` shows one of `events`, or until the deadline or the abort
// descriptor. Gives kAnswers for the event, kSilent for the deadline.
ServerAnswer wait_for_fd(int fd, short events, int64_t deadline_ms, int abort_fd);

}  // namespace kavrix
