// Screenshots of a real X server: painted pixels come back in the PNG,
// alpha included, for whole screens and regions; rectangles that cannot be
// read give the test pattern.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "kavrix.h"
#include "png_decode.h"
#include "prepared_screen.h"
#include "temp_dir.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::DecodedPng;
using kavrix_test::Rgb;

struct Rect {
  int x, y, w, h;
};

// Size of the library's uncompressed PNG: scanlines, 5 bytes per stored
// block of at most 65535 bytes, 63 bytes of fixed chunks.
int64_t uncompressed_png_size(int w, int h) {
  const int64_t s = (static_cast<int64_t>(w) * 4 + 1) * h;
  const int64_t blocks = (s + 65534) / 65535;
  return s + 5 * blocks + 63;
}

int64_t size_on_disk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string expected_report(const std::string& path, int w, int h, int64_t size,
                            bool from_screen) {
  return "{\"ok\":true,\"output\":\"" + path + "\",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + ",\"size_bytes\":" + std::to_string(size) +
         ",\"source\":\"" + (from_screen ? "x11" : "pattern") + "\"}";
}

// Every pixel of `png` against the painted screen at `rect`, or against the
// test pattern of frame 0 when `from_screen` is false. Always opaque.
void expect_pixels(const DecodedPng& png, const Rect& rect, bool from_screen) {
  ASSERT_TRUE(png.ok) << png.error;
  ASSERT_EQ(png.width, static_cast<uint32_t>(rect.w));
  ASSERT_EQ(png.height, static_cast<uint32_t>(rect.h));
  int64_t mismatches = 0;
  std::string first;
  for (int row = 0; row < rect.h; ++row) {
    for (int col = 0; col < rect.w; ++col) {
      Rgb want;
      if (from_screen) {
        want = kavrix_test::known_pixel(rect.x + col, rect.y + row);
      } else {
        want = {0, static_cast<uint8_t>(row), static_cast<uint8_t>(col)};
      }
      const uint8_t* got = &png.rgba[(static_cast<size_t>(row) * rect.w + col) * 4];
      if (got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != 255) {
        if (mismatches++ == 0) {
          first = "pixel (" + std::to_string(col) + ", " + std::to_string(row) + ") is rgba " +
                  std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                  std::to_string(got[2]) + " " + std::to_string(got[3]) + ", expected " +
                  std::to_string(want.r) + " " + std::to_string(want.g) + " " +
                  std::to_string(want.b) + " 255";
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << first;
}

// A 640 x 480 screen of known_pixel's picture.
using PaintedScreen = kavrix_test::PaintedScreenTest<640, 480>;

struct ShotCase {
  const char* name;
  const char* options;  // may be null
  Rect expected;        // rectangle of the PNG, in screen pixels
  bool from_screen;     // false: the test pattern of frame 0
};

TEST_F(PaintedScreen, ScreenshotsHoldThePaintedPixels) {
  const ShotCase cases[] = {
      {"full screen, no options", nullptr, {0, 0, 640, 480}, true},
      {"full screen, display 0", R"({"display":0})", {0, 0, 640, 480}, true},
      {"region inside", R"({"region":{"x":100,"y":50,"w":300,"h":200}})", {100, 50, 300, 200},
       true},
      {"region touching the bottom right corner",
       R"({"region":{"x":540,"y":380,"w":100,"h":100}})", {540, 380, 100, 100}, true},
      {"region clipped at the right and bottom edges",
       R"({"region":{"x":500,"y":400,"w":300,"h":200}})", {500, 400, 140, 80}, true},
      {"region clipped at the right edge only", R"({"region":{"x":600,"y":10,"w":100,"h":20}})",
       {600, 10, 40, 20}, true},
      {"negative origin moves to 0, 0", R"({"region":{"x":-50,"y":-50,"w":300,"h":200}})",
       {0, 0, 300, 200}, true},
      {"origin without a size runs to the corner", R"({"region":{"x":500,"y":300}})",
       {500, 300, 140, 180}, true},
      {"one pixel", R"({"region":{"x":639,"y":479,"w":1,"h":1}})", {639, 479, 1, 1}, true},
      // Width 640 - 700 < 0 becomes 100: the grab reaches outside the root.
      {"region right of the screen", R"({"region":{"x":700,"y":0,"w":300,"h":200}})",
       {700, 0, 100, 200}, false},
      {"region below the screen", R"({"region":{"x":0,"y":480,"w":50,"h":10}})",
       {0, 480, 50, 100}, false},
      // Coordinates beyond the protocol's 16 bits must not wrap onto the
      // screen (65546 would read as 10).
      {"region far right, past 16 bits", R"({"region":{"x":65546,"y":0,"w":50,"h":50}})",
       {65546, 0, 100, 50}, false},
      {"region far below, past 16 bits", R"({"region":{"x":0,"y":65546,"w":50,"h":50}})",
       {0, 65546, 50, 100}, false},
  };
  for (const ShotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("shot.png");
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, &report), 0) << kavrix_last_error();
    ASSERT_NE(report, nullptr);
    const int64_t size = size_on_disk(path);
    EXPECT_EQ(size, uncompressed_png_size(c.expected.w, c.expected.h));
    EXPECT_EQ(std::string(report), expected_report(path, c.expected.w, c.expected.h, size,
                                                   c.from_screen));
    expect_pixels(kavrix_test::decode_png(path), c.expected, c.from_screen);
  }
}

TEST_F(PaintedScreen, ScreenChangesShowInTheNextScreenshot) {
  // Nothing is cached between calls: repaint and look again.
  const std::string path = dir_.file("again.png");
  const char* options = R"({"region":{"x":10,"y":20,"w":30,"h":40}})";
  ASSERT_EQ(kavrix_screenshot(path.c_str(), options, nullptr), 0);
  expect_pixels(kavrix_test::decode_png(path), {10, 20, 30, 40}, true);

  ASSERT_EQ(kavrix_test::paint_root(server_->name(), 0,
                                    [](int, int) { return Rgb{200, 100, 50}; }),
            "");
  ASSERT_EQ(kavrix_screenshot(path.c_str(), options, nullptr), 0);
  const DecodedPng png = kavrix_test::decode_png(path);
  ASSERT_TRUE(png.ok) << png.error;
  for (size_t i = 0; i < png.rgba.size(); i += 4) {
    ASSERT_EQ(png.rgba[i], 200);
    ASSERT_EQ(png.rgba[i + 1], 100);
    ASSERT_EQ(png.rgba[i + 2], 50);
    ASSERT_EQ(png.rgba[i + 3], 255);
  }
  // Put the picture back for the other tests of the suite.
  ASSERT_EQ(kavrix_test::paint_root(server_->name(), 0,
                                    [](int x, int y) { return kavrix_test::known_pixel(x, y); }),
            "");
}

// Screens of other depths: TrueColor layouts (5-6-5, 10 bits per channel)
// are converted to 8 bits per channel, and the painted colours come back;
// an indexed-colour screen is never misread: the whole screenshot is the
// test pattern, at the screen's size.
TEST(OtherDepths, ScreenshotsHoldThePaintedColoursOrThePattern) {
  const struct {
    int depth;
    int bits[3];  // red, green, blue; 0: not TrueColor
  } depths[] = {{16, {5, 6, 5}}, {30, {10, 10, 10}}, {8, {0, 0, 0}}};
  for (const auto& d : depths) {
    SCOPED_TRACE("depth " + std::to_string(d.depth));
    kavrix_test::XvfbServer server({320, 200, d.depth, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    kavrix_test::ScopedDisplayEnv env(server.name());
    kavrix_test::TempDir dir;
    const bool true_colour = d.bits[0] != 0;
    auto painted = [&d](int x, int y) {
      return kavrix_test::stored_colour(kavrix_test::known_pixel(x, y), d.bits[0], d.bits[1],
                                        d.bits[2]);
    };
    if (true_colour) {
      ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted), "");
    }

    const struct {
      const char* options;
      Rect expected;
    } cases[] = {
        {nullptr, {0, 0, 320, 200}},
        {R"({"region":{"x":20,"y":10,"w":64,"h":32}})", {20, 10, 64, 32}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.options ? c.options : "no options");
      const std::string path = dir.file("depth.png");
      const char* report = nullptr;
      ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, &report), 0) << kavrix_last_error();
      const int64_t size = size_on_disk(path);
      EXPECT_EQ(size, uncompressed_png_size(c.expected.w, c.expected.h));
      EXPECT_EQ(std::string(report), expected_report(path, c.expected.w, c.expected.h, size,
                                                     true_colour));
      const DecodedPng png = kavrix_test::decode_png(path);
      if (!true_colour) {
        expect_pixels(png, c.expected, false);
        continue;
      }
      ASSERT_TRUE(png.ok) << png.error;
      int64_t wrong = 0;
      for (int row = 0; row < c.expected.h; ++row) {
        for (int col = 0; col < c.expected.w; ++col) {
          const Rgb want = painted(c.expected.x + col, c.expected.y + row);
          const uint8_t* got = &png.rgba[(static_cast<size_t>(row) * c.expected.w + col) * 4];
          wrong += got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != 255;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

}  // namespace
