// Where a display name leads: the sockets that libxcb (and so XOpenDisplay)
// tries for it, in its order, so that the library can test them before Xlib
// commits to one with calls that never time out.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace kavrix {

struct SocketAddress {
  int family = AF_UNSPEC;
  int type = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t length = 0;
};

struct DisplayAddress {
  bool parsed = false;  // false: Xlib cannot parse the name either
  // Tried in order; the first that accepts the connection is the one Xlib
  // keeps, whether its server then answers or not.
  std::vector<SocketAddress> candidates;
};

// The display name's parts as libxcb reads them: "[protocol/][host]:display
// [.screen]", the host possibly "[v6]" or holding colons, or a socket path
// that starts with '/'.
struct DisplayNameParts {
  std::string protocol;  // empty: none given
  bool has_protocol = false;
  std::string host;      // empty: this machine; "unix": this machine, sockets only
  std::string socket_path;  // set for the "/path" form only
  int display = 0;
  int screen = 0;
};

// False when the name does not parse (then XOpenDisplay fails at once).
bool parse_display_name(const char* name, DisplayNameParts* parts);

// The sockets for a parsed name. Local displays: the abstract socket
// "@/tmp/.X11-unix/XN", then the path; with no host and no protocol also TCP
// on localhost:6000+N. Remote: TCP on the host's address, port 6000+N, for a
// numeric address only (v4, or v6 with or without brackets); "localhost" goes
// through getaddrinfo, which reads it from the local files. Any other host
// name gives no TCP sockets (see tcp_needs_lookup).
DisplayAddress resolve_display(const DisplayNameParts& parts);

// The same in two steps, so that TCP is resolved only when it is needed:
// the local sockets (none for a remote display), and the TCP addresses, which
// are tried after the local ones when tcp_after_local is true.
struct LocalSockets {
  std::vector<SocketAddress> candidates;
  bool tcp_only = false;         // a remote display
  bool tcp_after_local = false;  // ":N": TCP on localhost when no local socket takes it
};
LocalSockets local_sockets(const DisplayNameParts& parts);
std::vector<SocketAddress> tcp_sockets(const DisplayNameParts& parts);

// Whether the name's TCP sockets need a host name looked up: a host that is
// neither a numeric address nor "localhost". getaddrinfo may then ask the
// network, with no time limit and no way to interrupt it, so such names are
// not tested beforehand: XOpenDisplay looks them up on its own thread.
bool tcp_needs_lookup(const DisplayNameParts& parts);

}  // namespace kavrix
