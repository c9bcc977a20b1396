/*
 * Checks that a freshly started X server accepts a client and reports its requested width.
 */
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "xvfb_server.h"

TEST(XvfbServer, StartsAndAnswers) {
  kavrix_test::XvfbServer server({800, 600});
  ASSERT_TRUE(server.ok()) << server.error();
  Display* d = XOpenDisplay(server.name().c_str());
  // Fatal, because DisplayWidth dereferences the display pointer.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DisplayWidth(d, 0), 800);
  XCloseDisplay(d);
}
