// Display names read as Xlib (libxcb) reads them, and the sockets it tries
// for each, in its order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <vector>

#include "x11/display_address.h"

namespace {

using kavrix::DisplayAddress;
using kavrix::DisplayNameParts;
using kavrix::SocketAddress;

// "@/tmp/..." for an abstract socket, "/tmp/..." for a path,
// "tcp 127.0.0.1:6003" or "tcp ::1:6003" for TCP.
std::string describe(const SocketAddress& a) {
  if (a.family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&a.addr);
    const std::size_t n = a.length - offsetof(sockaddr_un, sun_path);
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
    return std::string(un->sun_path);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return "tcp " + std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "tcp " + std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
}

TEST(DisplayName, PartsAsXlibReadsThem) {
  struct Case {
    const char* name;
    bool ok;
    const char* protocol;  // null: none
    const char* host;
    int display, screen;
  };
  const Case cases[] = {
      {":0", true, nullptr, "", 0, 0},
      {":12.3", true, nullptr, "", 12, 3},
      {"unix:5", true, nullptr, "unix", 5, 0},
      {"localhost:10.0", true, nullptr, "localhost", 10, 0},
      {"tcp/example.org:7", true, "tcp", "example.org", 7, 0},
      {"unix/:4", true, "unix", "", 4, 0},
      {"[::1]:2", true, nullptr, "[::1]", 2, 0},
      {"::1:2", true, nullptr, "::1", 2, 0},  // the last colon ends the host
      {"", false, nullptr, "", 0, 0},
      {"nocolon", false, nullptr, "", 0, 0},
      {":", false, nullptr, "", 0, 0},
      {":x", false, nullptr, "", 0, 0},
      {":1.", false, nullptr, "", 0, 0},
      {":1.x", false, nullptr, "", 0, 0},
      {":1x", false, nullptr, "", 0, 0},
      {"/no/such/socket", false, nullptr, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayNameParts parts;
    ASSERT_EQ(kavrix::parse_display_name(c.name, &parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.has_protocol, c.protocol != nullptr);
    EXPECT_EQ(parts.protocol, c.protocol ? c.protocol : "");
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.display, c.display);
    EXPECT_EQ(parts.screen, c.screen);
  }
  DisplayNameParts parts;
  EXPECT_FALSE(kavrix::parse_display_name(nullptr, &parts));
}

TEST(DisplayName, SocketsInXlibsOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> sockets;
  };
  const Case cases[] = {
      // Local: the abstract socket, the path, then TCP on localhost (which
      // resolves to the loopback addresses configured here; only the first
      // two entries are compared for it).
      {":3", {"@/tmp/.X11-unix/X3", "/tmp/.X11-unix/X3"}},
      {"unix:3", {"@/tmp/.X11-unix/X3", "/tmp/.X11-unix/X3"}},
      {"unix/:3.1", {"@/tmp/.X11-unix/X3", "/tmp/.X11-unix/X3"}},
      {"127.0.0.1:4", {"tcp 127.0.0.1:6004"}},
      {"inet/127.0.0.1:4", {"tcp 127.0.0.1:6004"}},
      {"tcp/unix:4", {}},  // sockets asked for under another protocol: none
      {"inet6/127.0.0.1:4", {}},
      // A host name is never looked up here (tcp_needs_lookup).
      {"tcp/example.org:7", {}},
      {"kavrix-test.invalid:1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayNameParts parts;
    ASSERT_TRUE(kavrix::parse_display_name(c.name, &parts));
    const DisplayAddress address = kavrix::resolve_display(parts);
    std::vector<std::string> got;
    for (const SocketAddress& a : address.candidates) got.push_back(describe(a));
    if (std::string(c.name) == ":3") {
      // Only ":N" falls back to TCP, after both local sockets.
      ASSERT_GT(got.size(), 2u);
      for (std::size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i].rfind("tcp ", 0), 0u) << got[i];
        EXPECT_NE(got[i].find(":6003"), std::string::npos) << got[i];
      }
      got.resize(2);
    }
    EXPECT_EQ(got, c.sockets);
  }
}

// Names whose TCP sockets would need a look-up that may wait on the network;
// only those skip the test of the server beforehand.
TEST(DisplayName, HostNamesNeedALookUp) {
  struct Case {
    const char* name;
    bool lookup;
  };
  const Case cases[] = {
      {":0", false},                  // local sockets, then localhost
      {"unix:0", false},
      {"localhost:10.0", false},      // ssh -X
      {"127.0.0.1:4", false},
      {"inet/127.0.0.1:4", false},
      {"[::1]:2", false},
      {"::1:2", false},
      {"fe80::1%1:3", false},         // numeric with a scope
      {"example.org:7", true},
      {"tcp/example.org:7", true},
      {"inet6/somehost:0", true},
      {"LOCALHOST:0", true},          // not the name the library knows
      {"unix/somehost:0", false},     // local sockets only
      {"tcp/unix:4", false},          // no TCP either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayNameParts parts;
    ASSERT_TRUE(kavrix::parse_display_name(c.name, &parts));
    EXPECT_EQ(kavrix::tcp_needs_lookup(parts), c.lookup);
  }
}

}  // namespace
