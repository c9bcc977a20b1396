/*
 * Opens up to two listening sockets and never accepts on them, so a client's connection stays
 * queued and keeps its listener readable for contacted() to see. The constructor does not throw on
 * a socket error: it keeps the first failure in error_, and a TCP failure does not stop the Unix
 * socket from being tried.
 */
#include "untouched_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavrix_test {

UntouchedListeners::UntouchedListeners(const std::string& unix_path) {
  auto failed = [this](const char* what) {
    if (error_.empty()) error_ = std::string(what) + ": " + std::strerror(errno);
  };
  tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind takes a free port; getsockname then reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (tcp_ < 0) {
    failed("socket");
  } else if (bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failed("bind 127.0.0.1");
  } else if (listen(tcp_, 4) != 0) {
    failed("listen on 127.0.0.1");
  } else if (getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failed("getsockname");
  } else {
    port_ = ntohs(addr.sin_port);
  }
  if (unix_path.empty()) return;
  unix_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A path as long as the array is refused too, as the terminating NUL needs a byte.
  if (unix_path.size() >= sizeof un.sun_path) {
    if (error_.empty()) error_ = "Unix socket path too long: " + unix_path;
    return;
  }
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", unix_path.c_str());
  if (unix_ < 0) {
    failed("socket");
  } else if (bind(unix_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    failed(("bind " + unix_path).c_str());
  } else if (listen(unix_, 4) != 0) {
    failed(("listen on " + unix_path).c_str());
  }
}

// Closing leaves the Unix socket's file in place, and binding that path again fails while it
// exists.
UntouchedListeners::~UntouchedListeners() {
  if (tcp_ >= 0) close(tcp_);
  if (unix_ >= 0) close(unix_);
}

bool UntouchedListeners::contacted() const {
  // A negative descriptor is passed over by poll.
  pollfd pfd[2] = {{tcp_, POLLIN, 0}, {unix_, POLLIN, 0}};
  // The zero timeout makes this a snapshot that never blocks. An error from poll (-1) also reads
  // as contact.
  return poll(pfd, 2, 0) != 0;
}

}  // namespace kavrix_test
