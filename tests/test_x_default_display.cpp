// The chain of display names with a server on ":99": taken when DISPLAY
// leads nowhere, passed over when DISPLAY names a server.
#include <gtest/gtest.h>


#include <string>

#include <X11/Xlib.h>

#include "x11/display_info.h"
#include "kavrix.h"
#include "temp_dir.h"
#include "x11/x_connection.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbServer;

// The qualified call asks the shared helper first. A number it reports as free still counts as
// taken when XOpenDisplay reaches a server there.
bool display_number_in_use(int n) {
  if (kavrix_test::display_number_in_use(n)) return true;
  const std::string name = ":" + std::to_string(n);
  if (Display* d = XOpenDisplay(name.c_str())) {
    XCloseDisplay(d);
    return true;
  }
  return false;
}

// A display number nothing answers on.
int unused_display_number() {
  for (int n = 7000; n < 7100; ++n) {
    if (!display_number_in_use(n)) return n;
  }
  // All hundred numbers were taken; the caller must check for -1 before building a display name
  // from it.
  return -1;
}

TEST(DefaultDisplayChain, ReachesNinetyNineWhenDisplayLeadsNowhere) {
  if (display_number_in_use(99)) {
    GTEST_SKIP() << "display :99 is already taken on this machine; this test needs to start "
                    "its own server there";
  }
  // The unusual 720 x 400 size lets the checks below recognise this server by its dimensions.
  XvfbServer server({720, 400, 24, 1, 99});
  if (!server.ok()) {
    GTEST_SKIP() << "could not start a server on :99 (" << server.error() << ")";
  }
  const int dead = unused_display_number();
  ASSERT_GE(dead, 0);

  // Two ways to lead nowhere, DISPLAY unset and DISPLAY naming a number without a server, such as
  // ":7000"; both must end at the same server.
  for (const std::string& display : {std::string(), ":" + std::to_string(dead)}) {
    SCOPED_TRACE(display.empty() ? "DISPLAY unset" : "DISPLAY=" + display);
    ScopedDisplayEnv env(display);

    kavrix::XConnectionPtr conn = kavrix::open_time_limited_connection();
    ASSERT_NE(conn, nullptr);
    // DisplayString returns the name the connection was opened with, so this shows which link of
    // the chain was used, and the width confirms which server answered.
    EXPECT_STREQ(DisplayString(conn->display()), ":99");
    EXPECT_EQ(DisplayWidth(conn->display(), 0), 720);
    conn.reset();

    int32_t w = 0, h = 0, hz = 0;
    EXPECT_EQ(kavrix::linux_get_display_info(0, &w, &h, &hz), 0);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 400);
    EXPECT_EQ(hz, 60);
    // A server is reachable, so index 1 is judged by its screens.
    EXPECT_EQ(kavrix::linux_get_display_info(1, &w, &h, &hz), -1);

    const char* report = nullptr;
    ASSERT_EQ(kavrix_probe(&report), 0);
    // The whole text is compared, so key order and spacing count as well as the values.
    EXPECT_STREQ(report,
                 "{\"displays\":[{\"index\":0,\"width\":720,\"height\":400,\"refresh_hz\":60,"
                 "\"monitors\":[{\"name\":\"screen\",\"x\":0,\"y\":0,\"width\":720,"
                 "\"height\":400,\"primary\":false,\"refresh_hz\":60}]}],"
                 "\"capture_method\":\"x11\",\"can_audio\":true}");

    kavrix_test::TempDir dir;
    const std::string path = dir.file("shot.png");
    ASSERT_EQ(kavrix_screenshot(path.c_str(), nullptr, &report), 0) << kavrix_last_error();
    EXPECT_NE(std::string(report).find("\"width\":720,\"height\":400,"), std::string::npos)
        << report;
  }

  // DISPLAY naming a server wins over ":99".
  XvfbServer other({320, 200, 24, 1});
  ASSERT_TRUE(other.ok()) << other.error();
  // The server on :99 is still running here, so both are reachable and only the order of the chain
  // decides. 320 x 200 against 720 x 400 tells which one answered.
  ScopedDisplayEnv env(other.name());
  kavrix::XConnectionPtr conn = kavrix::open_time_limited_connection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(std::string(DisplayString(conn->display())), other.name());
  int32_t w = 0, h = 0, hz = 0;
  EXPECT_EQ(kavrix::linux_get_display_info(0, &w, &h, &hz), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
}

}  // namespace
