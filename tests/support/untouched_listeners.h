// Listening sockets that nothing may connect to: one for TCP on 127.0.0.1
// (on a port the kernel picks) and, given a path, one for a Unix socket
// there. They never accept, so a client that connects stays in their queue,
// where contacted() sees it. For names that look like addresses (a URL, say)
// but must stay local files.
#pragma once

#include <string>

namespace kavrix_test {

class UntouchedListeners {
 public:
  explicit UntouchedListeners(const std::string& unix_path = "");
  ~UntouchedListeners();
  UntouchedListeners(const UntouchedListeners&) = delete;
  UntouchedListeners& operator=(const UntouchedListeners&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }  // the TCP listener's

  // Whether a client waits on any of them.
  bool contacted() const;

 private:
  int tcp_ = -1, unix_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace kavrix_test
