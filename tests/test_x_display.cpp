// Screens as a real X server has them: the probe report, which display
// indexes are accepted, and which screen a grab reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <iterator>
#include <cstdint>
#include <string>

#include <X11/Xlib.h>

#include "x11/display_info.h"
#include "kavrix.h"
#include "png_decode.h"
#include "temp_dir.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbServer;

// One screen of Xvfb as the report lists it: RandR shows it as one monitor,
// "screen", without a primary output and with a mode that has no timing.
std::string display_entry(int index, int w, int h) {
  // The same size text goes into the display and into its monitor, so this helper only fits a
  // screen whose single monitor covers it completely from 0,0.
  const std::string size = "\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h);
  return "{\"index\":" + std::to_string(index) + "," + size +
         ",\"refresh_hz\":60,\"monitors\":[{\"name\":\"screen\",\"x\":0,\"y\":0," + size +
         ",\"primary\":false,\"refresh_hz\":60}]}";
}

// Fits a server with one screen; the test with two screens joins its own list from display_entry.
std::string probe_report(int w, int h) {
  return "{\"displays\":[" + display_entry(0, w, h) +
         "],\"capture_method\":\"x11\",\"can_audio\":true}";
}

// False for any stat failure, not just for a missing file.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(Probe, ReportsTheSizeOfTheServersFirstScreen) {
  XvfbServer server({2560, 1440, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());

  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(std::string(report), probe_report(2560, 1440));
}

TEST(Probe, ListsEveryScreen) {
  // Both screens have the same size, so the two expected entries differ only in their index.
  XvfbServer server({800, 600, 24, 2});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());

  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  EXPECT_EQ(std::string(report), "{\"displays\":[" + display_entry(0, 800, 600) + "," +
                                     display_entry(1, 800, 600) +
                                     "],\"capture_method\":\"x11\",\"can_audio\":true}");
}

// One index to try and whether a server with the given number of screens should take it.
struct IndexCase {
  int32_t index;
  bool accepted;
};

// linux_get_display_info for each index; refused ones leave the caller's
// values alone.
void check_display_indexes(const IndexCase* cases, size_t count, int width, int height) {
  for (size_t i = 0; i < count; ++i) {
    const IndexCase& c = cases[i];
    SCOPED_TRACE("display index " + std::to_string(c.index));
    // Three different negative values that no screen could have: a refused call that writes to any
    // of them, or mixes them up, is noticed. They are set anew for each case, so an accepted index
    // cannot hide a later failure.
    int32_t w = -7, h = -8, hz = -9;
    const int rc = kavrix::linux_get_display_info(c.index, &w, &h, &hz);
    if (c.accepted) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(w, width);
      EXPECT_EQ(h, height);
      EXPECT_EQ(hz, 60);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(w, -7);
      EXPECT_EQ(h, -8);
      EXPECT_EQ(hz, -9);
    }
  }
}

TEST(DisplayIndex, OneScreenServerAcceptsOnlyZero) {
  XvfbServer server({1024, 768, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  // Besides the first index past the end, this tries negative values and both ends of the int32_t
  // range, where careless arithmetic on the index would overflow.
  const IndexCase cases[] = {
      {0, true}, {1, false}, {-1, false}, {2, false}, {INT32_MAX, false}, {INT32_MIN, false},
  };
  check_display_indexes(cases, std::size(cases), 1024, 768);
}

TEST(DisplayIndex, TwoScreenServerAcceptsBoth) {
  XvfbServer server({640, 400, 24, 2});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  // Index 1 is refused in the test above and accepted here, so the limit has to come from the
  // connected server's screen count.
  const IndexCase cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}};
  check_display_indexes(cases, std::size(cases), 640, 400);
}

TEST(SelectScreen, OutOfRangeIndexesGiveTheDefaultScreen) {
  XvfbServer server({320, 240, 24, 2});
  ASSERT_TRUE(server.ok()) << server.error();

  // Opened as ":N.1", the connection's default screen is 1, which tells a
  // fallback to the default screen apart from a fallback to screen 0.
  const struct {
    std::string name;
    int default_screen;
  } connections[] = {{server.name(), 0}, {server.name() + ".1", 1}};
  for (const auto& conn : connections) {
    SCOPED_TRACE(conn.name);
    Display* d = XOpenDisplay(conn.name.c_str());
    ASSERT_NE(d, nullptr);
    // The loop below only means something if the suffix really moved the default screen, so that
    // is settled first.
    ASSERT_EQ(DefaultScreen(d), conn.default_screen);
    EXPECT_EQ(kavrix::select_screen(d, 0), 0);
    EXPECT_EQ(kavrix::select_screen(d, 1), 1);
    // On the ":N.1" connection each of these must give 1. Code that clamped -1 to 0 would pass on
    // the plain name and fail here.
    for (int32_t index : {2, 5, -1, INT32_MAX, INT32_MIN}) {
      EXPECT_EQ(kavrix::select_screen(d, index), conn.default_screen) << "index " << index;
    }
    XCloseDisplay(d);
  }

  XvfbServer single({320, 240, 24, 1});
  ASSERT_TRUE(single.ok()) << single.error();
  Display* d = XOpenDisplay(single.name().c_str());
  ASSERT_NE(d, nullptr);
  // With one screen the default is 0, so index 5 must not be handed back as it came.
  EXPECT_EQ(kavrix::select_screen(d, 5), DefaultScreen(d));
  EXPECT_EQ(kavrix::select_screen(d, -1), DefaultScreen(d));
  XCloseDisplay(d);
}

TEST(ScreenshotDisplay, RefusedIndexGivesMinusTwoAndWritesNothing) {
  XvfbServer server({320, 240, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  kavrix_test::TempDir dir;

  for (int32_t index : {1, -1, 7}) {
    SCOPED_TRACE("display " + std::to_string(index));
    // Each pass uses the same name, and since no pass may create the file, it must still be absent
    // after every one.
    const std::string path = dir.file("refused.png");
    const std::string options = "{\"display\":" + std::to_string(index) + "}";
    // The pointer itself is the marker: the EXPECT_EQ below compares addresses, not text, so it
    // fails if the call stores any other report, even one with equal wording.
    const char* sentinel = "untouched";
    const char* report = sentinel;
    EXPECT_EQ(kavrix_screenshot(path.c_str(), options.c_str(), &report), -2);
    EXPECT_STREQ(kavrix_last_error(), ("display index " + std::to_string(index) +
                                       " out of range").c_str());
    EXPECT_EQ(report, sentinel);
    EXPECT_FALSE(file_exists(path));
  }
}

TEST(ScreenshotDisplay, SecondScreenIsGrabbedFromItsOwnRoot) {
  XvfbServer server({200, 120, 24, 2});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  // Both roots are painted before the first grab, with seed 1 on screen 0 and seed 2 on screen 1.
  // A grab that read the wrong root would then return the other screen's picture instead of a
  // blank one.
  for (int screen : {0, 1}) {
    ASSERT_EQ(kavrix_test::paint_root(server.name(), screen,
                                      [screen](int x, int y) {
                                        return kavrix_test::known_pixel(x, y, screen + 1);
                                      }),
              "");
  }
  kavrix_test::TempDir dir;
  for (int screen : {0, 1}) {
    SCOPED_TRACE("display " + std::to_string(screen));
    // The second pass reuses the file name, so its picture has to replace the first one; a
    // leftover file would show the pixels of seed 1 and fail the comparison.
    const std::string path = dir.file("screen.png");
    const std::string options = "{\"display\":" + std::to_string(screen) + "}";
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), options.c_str(), &report), 0)
        << kavrix_last_error();
    EXPECT_NE(std::string(report).find("\"width\":200,\"height\":120,"), std::string::npos)
        << report;
    const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
    ASSERT_TRUE(png.ok) << png.error;
    // Width and height are asserted rather than expected because the loops below index the pixel
    // data on the strength of them.
    ASSERT_EQ(png.width, 200u);
    ASSERT_EQ(png.height, 120u);
    // Differences are counted and checked once, so a wrong picture gives one failure instead of up
    // to 24000.
    int mismatches = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 200; ++x) {
        const kavrix_test::Rgb want = kavrix_test::known_pixel(x, y, screen + 1);
        // Rows follow each other without padding, four bytes a pixel: x 3, y 2 starts at (2 * 200
        // + 3) * 4 = 1612.
        const uint8_t* got = &png.rgba[(static_cast<size_t>(y) * 200 + x) * 4];
        // Alpha must be 255 everywhere, although the painted colour has no alpha of its own to
        // compare with.
        if (got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != 255) {
          ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
