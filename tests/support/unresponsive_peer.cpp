#include "unresponsive_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrix_test {

namespace {

constexpr int kPortBase = 6000;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

const char* peer_mode_name(PeerMode mode) {
  switch (mode) {
    case PeerMode::kAcceptsSilently: return "AcceptsSilently";
    case PeerMode::kNeverConnects: return "NeverConnects";
    case PeerMode::kAnswersThenStalls: return "AnswersThenStalls";
    case PeerMode::kRefuses: return "Refuses";
  }
  return "?";
}

UnresponsivePeer::UnresponsivePeer(PeerMode mode) : mode_(mode) {
  const int backlog = mode == PeerMode::kNeverConnects ? 0 : 64;
  for (int n = 300 + getpid() % 200; n < 1000; ++n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const sockaddr_in a = loopback(kPortBase + n);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && listen(fd, backlog) == 0) {
      listener_ = fd;
      number_ = n;
      break;
    }
    close(fd);
  }
  if (listener_ < 0) {
    error_ = "no free loopback port";
    return;
  }
  if (mode == PeerMode::kNeverConnects && !fill_queue()) {
    release();
    return;
  }
  if (mode == PeerMode::kAnswersThenStalls || mode == PeerMode::kRefuses) {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      release();
      return;
    }
    server_ = std::thread([this] { serve(); });
  }
}

UnresponsivePeer::~UnresponsivePeer() { release(); }

std::string UnresponsivePeer::display_name() const {
  return "127.0.0.1:" + std::to_string(number_);
}

// Whether the listener's accept queue is full, as the kernel judges it when
// a handshake comes in (more waiting than the backlog): for a listening
// socket, TCP_INFO gives the queue's length and its limit.
bool accept_queue_full(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

// Connects until the accept queue is full: from then on the kernel drops
// every handshake, and a client's connect waits for good. Each connection
// is waited for until it is in the queue, so that a slow machine cannot
// leave the queue short.
bool UnresponsivePeer::fill_queue() {
  const sockaddr_in a = loopback(kPortBase + number_);
  for (int i = 0; i < 16; ++i) {
    if (accept_queue_full(listener_)) return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      pollfd p{fd, POLLOUT, 0};
      if (errno != EINPROGRESS || poll(&p, 1, 30000) != 1) {
        close(fd);
        break;
      }
    }
    held_.push_back(fd);
  }
  error_ = "could not fill the listener's queue";
  return false;
}

void UnresponsivePeer::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    char request[12];
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 2000) > 0) (void)!read(fd, request, sizeof request);
    if (mode_ == PeerMode::kRefuses) {
      // A whole "failed" set-up reply: status 0, the reason's length,
      // protocol 11.0, the length of the rest in 4-byte units, the reason
      // padded to 4; in the client's byte order (little-endian here). Then
      // the server hangs up, as X servers do after a refusal.
      static const char kReason[8] = {'r', 'e', 'f', 'u', 's', 'e', 'd', '\n'};
      unsigned char reply[8 + sizeof kReason] = {0, sizeof kReason, 11, 0, 0, 0, sizeof kReason / 4, 0};
      std::memcpy(reply + 8, kReason, sizeof kReason);
      (void)!write(fd, reply, sizeof reply);
      close(fd);
      continue;
    }
    // Whatever the request, the first byte of a reply, and no more.
    const char first = 0;
    (void)!write(fd, &first, 1);
    held_.push_back(fd);
  }
}

void UnresponsivePeer::release() {
  if (server_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    server_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int fd : held_) close(fd);
  held_.clear();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

}  // namespace kavrix_test
