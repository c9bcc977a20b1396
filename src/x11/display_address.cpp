/*
 * Splits an X display name into its parts and turns them into socket addresses in the order they
 * are to be tried. parse_display_name() must succeed first, as the other functions trust its
 * parts. local_sockets() then decides between Unix sockets, TCP or one after the other, and
 * tcp_sockets() fills in the TCP side without asking the network. resolve_display() joins the two
 * lists, so ":1" gives the abstract socket X1, the path X1, then localhost on port 6001.
 * tcp_needs_lookup() tells when an empty TCP list is due to a host name that was not looked up.
 */
#include "x11/display_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kavrix {

namespace {

constexpr int kTcpPortBase = 6000;
constexpr char kUnixSocketBase[] = "/tmp/.X11-unix/X";

// Any kind of file counts. On false, errno still holds stat's reason, which parse_socket_path()
// reads straight afterwards.
bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "/path/to/socket[.screen]": the path as given when it exists, else without
// a ".N" ending (N from 1) when that exists.
bool parse_socket_path(const char* name, DisplayNameParts* parts) {
  std::string path = name;
  if (path.size() >= PATH_MAX) return false;
  int screen = 0;
  if (!path_exists(path)) {
    // Only a missing path may carry a screen ending; any other error, such as a directory that may
    // not be searched, ends the parse.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::size_t dot = path.rfind('.');
    // The first character must be 1 to 9, because strtoul would also accept blanks and signs. When
    // "/tmp/sock.2" does not exist but "/tmp/sock" does, the result is that path and screen 2.
    if (dot == std::string::npos || dot + 1 >= path.size() || path[dot + 1] < '1' ||
        path[dot + 1] > '9') {
      return false;
    }
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it, and the failed stat has just
    // set it.
    errno = 0;
    const unsigned long value = std::strtoul(path.c_str() + dot + 1, &end, 10);
    if (value > INT_MAX || !end || *end || errno) return false;
    path.resize(dot);
    if (!path_exists(path)) return false;
    screen = static_cast<int>(value);
  }
  parts->socket_path = path;
  // With the protocol set to unix and the host empty, local_sockets() offers this path and no TCP.
  // The display number is not used, as add_unix_display() prefers socket_path.
  parts->protocol = "unix";
  parts->has_protocol = true;
  parts->display = 0;
  parts->screen = screen;
  return true;
}

void add_unix(std::vector<SocketAddress>& out, const std::string& path, bool abstract) {
  SocketAddress a;
  a.family = AF_UNIX;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.addr);
  un->sun_family = AF_UNIX;
  // An abstract name gives up one byte to its leading zero. The test below keeps one more free,
  // which holds the terminator of a path.
  const std::size_t room = sizeof un->sun_path - (abstract ? 1 : 0);
  if (path.size() >= room) return;  // Xlib cannot reach it either
  if (abstract) {
    // The name of an abstract socket starts with a zero byte and is not
    // terminated.
    un->sun_path[0] = '\0';
    std::memcpy(un->sun_path + 1, path.data(), path.size());
    // The length must be exact: the kernel counts every byte within it as part of an abstract
    // name, so trailing zeros would name another socket.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  } else {
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  out.push_back(a);
}

void add_unix_display(std::vector<SocketAddress>& out, const DisplayNameParts& parts) {
  if (parts.has_protocol && parts.protocol != "unix") return;
  // The 16 spare bytes hold any int, which takes 11 characters at most with its sign.
  char numbered[sizeof kUnixSocketBase + 16];
  std::snprintf(numbered, sizeof numbered, "%s%d", kUnixSocketBase, parts.display);
  const std::string path = parts.socket_path.empty() ? numbered : parts.socket_path;
  // The abstract socket goes first, also for a name given as a path; the order of these calls is
  // the order of trying.
  add_unix(out, path, true);
  add_unix(out, path, false);
}

void add_tcp(std::vector<SocketAddress>& out, const DisplayNameParts& parts) {
  const std::string& protocol = parts.protocol;
  if (parts.has_protocol && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
    return;
  }
  std::string host = parts.host.empty() ? "localhost" : parts.host;
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (parts.has_protocol && protocol == "inet") hints.ai_family = AF_INET;
  if (parts.has_protocol && protocol == "inet6") hints.ai_family = AF_INET6;
  // Brackets force IPv6, even over "inet", and come off because getaddrinfo does not take them.
  // The size test leaves "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_family = AF_INET6;
  }
  // Never a look-up that may wait on the network: see tcp_needs_lookup. A
  // numeric address is taken as it is written: AI_ADDRCONFIG, which counts
  // no loopback address as configured, would drop 127.0.0.1 on a machine or
  // in a container whose only interface is the loopback one.
  if (host != "localhost") {
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_flags &= ~AI_ADDRCONFIG;
  }
  char port[16];
  // The sum is cut to 16 bits before it is printed as the port: display 10 gives "6010".
  std::snprintf(port, sizeof port, "%u",
                static_cast<unsigned>(static_cast<unsigned short>(kTcpPortBase + parts.display)));
  addrinfo* results = nullptr;
  // A failure adds nothing. A host name other than localhost ends here at once, since
  // AI_NUMERICHOST forbids looking it up.
  if (getaddrinfo(host.c_str(), port, &hints, &results) != 0) return;
  for (addrinfo* ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    a.family = ai->ai_family;
    a.type = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(results);
}

}  // namespace

// "tcp/host:1.2" gives protocol tcp, host "host", display 1 and screen 2. When the result is
// false, `parts` may be partly filled and must not be used.
bool parse_display_name(const char* name, DisplayNameParts* parts) {
  *parts = DisplayNameParts{};
  if (!name || !name[0]) return false;
  if (name[0] == '/') return parse_socket_path(name, parts);

  const char* rest = name;
  if (const char* slash = std::strrchr(name, '/')) {
    parts->protocol.assign(name, static_cast<std::size_t>(slash - name));
    parts->has_protocol = true;
    rest = slash + 1;
  }
  // The last colon separates the display, so a host may hold colons itself: "a:b:1" is host "a:b",
  // display 1.
  const char* colon = std::strrchr(rest, ':');
  if (!colon) return false;
  const char* number = colon + 1;
  char* dot = nullptr;
  const unsigned long display = std::strtoul(number, &dot, 10);
  // No digits after the colon. The screen may be left out and is then 0, but a dot with no number
  // after it fails below.
  if (dot == number) return false;
  unsigned long screen = 0;
  if (*dot != '\0') {
    if (*dot != '.') return false;
    const char* screen_text = dot + 1;
    char* end = nullptr;
    screen = std::strtoul(screen_text, &end, 10);
    if (end == screen_text || *end != '\0') return false;
  }
  parts->host.assign(rest, static_cast<std::size_t>(colon - rest));
  parts->display = static_cast<int>(display);
  parts->screen = static_cast<int>(screen);
  return true;
}

LocalSockets local_sockets(const DisplayNameParts& parts) {
  LocalSockets out;
  const bool unix_protocol = parts.has_protocol && parts.protocol == "unix";
  // The unix protocol overrides any host. Without it, a host other than "unix" means TCP alone,
  // while "unix:0" gets the local sockets and no TCP after them.
  if (!unix_protocol && !parts.host.empty() && parts.host != "unix") {
    out.tcp_only = true;
    return out;
  }
  add_unix_display(out.candidates, parts);
  out.tcp_after_local = !parts.has_protocol && parts.host.empty();
  return out;
}

bool tcp_needs_lookup(const DisplayNameParts& parts) {
  const LocalSockets local = local_sockets(parts);
  // The tests from here on mirror add_tcp(): a name that would give no TCP sockets, or that
  // add_tcp() can resolve itself, needs no look-up. Change the two together.
  if (!local.tcp_only && !local.tcp_after_local) return false;
  const std::string& protocol = parts.protocol;
  if (parts.has_protocol && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
    return false;
  }
  std::string host = parts.host;
  if (host.empty() || host == "localhost") return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // Used only to test the spelling: with AI_NUMERICHOST it fails on anything but a numeric
  // address, without asking the network.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return true;
  freeaddrinfo(results);
  return false;
}

std::vector<SocketAddress> tcp_sockets(const DisplayNameParts& parts) {
  std::vector<SocketAddress> out;
  add_tcp(out, parts);
  return out;
}

DisplayAddress resolve_display(const DisplayNameParts& parts) {
  DisplayAddress out;
  out.parsed = true;
  LocalSockets local = local_sockets(parts);
  out.candidates = std::move(local.candidates);
  // TCP is resolved only when it can be used, and goes after the local sockets.
  if (local.tcp_only || local.tcp_after_local) {
    for (const SocketAddress& a : tcp_sockets(parts)) out.candidates.push_back(a);
  }
  return out;
}

}  // namespace kavrix
