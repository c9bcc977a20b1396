/*
 * Probes a server by trying addresses in order, sending a bare set-up request to the first that
 * accepts and waiting for one byte of reply. The sockets are non-blocking, so the waiting is done
 * in wait_for_fd. One absolute deadline covers connecting, the reply and both address lists, so
 * trying more addresses does not extend it.
 */
#include "x11/server_answer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/monotonic_clock.h"

namespace kavrix {

namespace {

// Closes the descriptor on every way out of a candidate's turn, `continue` included, unless
// release() has handed it over.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) close(fd_);
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

// The connection set-up request: byte order, protocol 11.0, no
// authorisation (both lengths 0).
void setup_request(unsigned char (&request)[12]) {
  std::memset(request, 0, sizeof request);
  request[0] = std::endian::native == std::endian::little ? 'l' : 'B';
  const uint16_t major = 11;
  std::memcpy(request + 2, &major, sizeof major);  // in the order named by byte 0
}

ServerAnswer exchange_setup(int fd, int64_t deadline_ms, int abort_fd) {
  unsigned char request[12];
  setup_request(request);
  // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that could end the
  // process.
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return ServerAnswer::kHungUp;
  }
  const ServerAnswer ready = wait_for_fd(fd, POLLIN, deadline_ms, abort_fd);
  if (ready != ServerAnswer::kAnswers) return ready;
  unsigned char first = 0;
  ssize_t n;
  do {
    n = recv(fd, &first, 1, 0);
  } while (n < 0 && errno == EINTR);
  // The byte's value is not looked at, since a refusal is an answer too. A count of 0 means that
  // the peer closed.
  return n == 1 ? ServerAnswer::kAnswers : ServerAnswer::kHungUp;
}

}  // namespace

ServerAnswer wait_for_fd(int fd, short events, int64_t deadline_ms, int abort_fd) {
  for (;;) {
    // Worked out anew on each pass, so interrupted polls do not lengthen the wait. A deadline
    // already past gives kSilent without a poll.
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return ServerAnswer::kSilent;
    pollfd fds[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
    // With 90000 ms left, the first poll waits up to 60000 and the next pass takes the rest; the
    // cap also keeps the value within an int.
    const int r = poll(fds, abort_fd >= 0 ? 2 : 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ServerAnswer::kNoServer;
    }
    // Tested first, so an abort wins when both descriptors are ready.
    if (abort_fd >= 0 && fds[1].revents != 0) return ServerAnswer::kAborted;
    // An error or a hang-up also ends the wait; the caller's next step reads it.
    if (fds[0].revents != 0) return ServerAnswer::kAnswers;
  }
}

ServerAnswer check_server_answers(const std::vector<SocketAddress>& candidates,
                                  int64_t deadline_ms, int abort_fd, int* connection) {
  *connection = -1;
  for (const SocketAddress& candidate : candidates) {
    const int fd =
        socket(candidate.family, candidate.type | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate.protocol);
    if (fd < 0) continue;
    SocketCloser closer(fd);
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&candidate.addr), candidate.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // A local socket whose queue is full: Xlib's blocking connect would
      // wait for room.
      if (errno == EAGAIN) return ServerAnswer::kSilent;
      if (errno != EINPROGRESS) continue;  // nothing there: Xlib tries the next one
      const ServerAnswer connected = wait_for_fd(fd, POLLOUT, deadline_ms, abort_fd);
      if (connected != ServerAnswer::kAnswers) return connected;
      // A failed connect also ends the wait for POLLOUT; SO_ERROR tells the two apart, and a
      // failure moves on to the next address.
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    const ServerAnswer answer = exchange_setup(fd, deadline_ms, abort_fd);
    // Only here does the socket outlive the loop, and the caller then owns it.
    if (answer == ServerAnswer::kAnswers) *connection = closer.release();
    return answer;
  }
  return ServerAnswer::kNoServer;
}

ServerAnswer check_display_answers(const DisplayNameParts& parts, int64_t deadline_ms,
                                   int abort_fd, int* connection) {
  const LocalSockets local = local_sockets(parts);
  if (!local.tcp_only) {
    const ServerAnswer answer =
        check_server_answers(local.candidates, deadline_ms, abort_fd, connection);
    // Only kNoServer can lead on to TCP; a local server that is silent or hangs up settles the
    // result.
    if (answer != ServerAnswer::kNoServer || !local.tcp_after_local) return answer;
  }
  return check_server_answers(tcp_sockets(parts), deadline_ms, abort_fd, connection);
}

}  // namespace kavrix
