// Screenshots of a real X server as compressed PNG and as JPEG: the painted
// pixels come back exactly from every PNG level and closely from the JPEG,
// for the whole screen and for a region.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kavrix.h"
#include "still/jpeg_writer.h"
#include "still/png_writer.h"
#include "jpeg_decode.h"
#include "png_decode.h"
#include "prepared_screen.h"
#include "temp_dir.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::Rgb;

// Window-like content: a title bar gradient, flat panels, text-like strokes.
Rgb desktop(int x, int y) {
  if (y % 120 < 16) return {static_cast<uint8_t>(40 + x / 4), 90, static_cast<uint8_t>(160 + y % 16)};
  if ((x / 80 + y / 120) % 2 == 0) return {236, 236, 232};
  if (x % 9 < 4 && y % 14 < 9) return {20, 24, 30};
  return {58, 110, 165};
}

// Servers painted with the desktop, each shared by a suite.
using DesktopScreen = kavrix_test::PaintedScreenTest<640, 480, desktop>;
// Large enough to be compressed in several parts, which a shot starts on
// while the server is still writing the later rows.
using LargeDesktopScreen = kavrix_test::PaintedScreenTest<1600, 1000, desktop>;

struct Area {
  const char* name;
  const char* region;  // the "region" member, or empty
  int x, y, w, h;
};

// Pixels of a decoded shot of `a` that are not the desktop's, opaque.
int64_t pixels_off_the_desktop(const kavrix_test::DecodedPng& png, const Area& a) {
  int64_t wrong = 0;
  for (int y = 0; y < a.h; ++y) {
    for (int x = 0; x < a.w; ++x) {
      const Rgb want = desktop(a.x + x, a.y + y);
      const uint8_t* got = &png.rgba[(static_cast<size_t>(y) * a.w + x) * 4];
      if (got[0] != want.r || got[1] != want.g || got[2] != want.b || got[3] != 255) ++wrong;
    }
  }
  return wrong;
}

// A PNG shot of `a` at `level` into `path`: it comes from the screen, has
// the area's size and holds the desktop's pixels. Gives it decoded.
void expect_png_shot_of_the_desktop(const std::string& path, int level, const Area& a,
                                    kavrix_test::DecodedPng* png) {
  const std::string options = "{\"png_level\":" + std::to_string(level) + a.region + "}";
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(path.c_str(), options.c_str(), &report), 0) << kavrix_last_error();
  EXPECT_NE(std::string(report).find("\"source\":\"x11\""), std::string::npos) << report;
  *png = kavrix_test::decode_png(path);
  ASSERT_TRUE(png->ok) << png->error;
  ASSERT_EQ(png->width, static_cast<uint32_t>(a.w));
  ASSERT_EQ(png->height, static_cast<uint32_t>(a.h));
  EXPECT_EQ(pixels_off_the_desktop(*png, a), 0);
}

const Area kAreas[] = {
    {"whole screen", "", 0, 0, 640, 480},
    {"region", R"(,"region":{"x":101,"y":37,"w":333,"h":211})", 101, 37, 333, 211},
};

TEST_F(DesktopScreen, EveryPngLevelHoldsThePaintedPixels) {
  for (const Area& a : kAreas) {
    for (int level : {1, 5, 9}) {
      SCOPED_TRACE(std::string(a.name) + ", level " + std::to_string(level));
      kavrix_test::DecodedPng png;
      const std::string path = dir_.file("shot.png");
      ASSERT_NO_FATAL_FAILURE(expect_png_shot_of_the_desktop(path, level, a, &png));
    }
  }
}

const Area kLargeAreas[] = {
    {"whole screen", "", 0, 0, 1600, 1000},
    {"region", R"(,"region":{"x":101,"y":37,"w":1333,"h":911})", 101, 37, 1333, 911},
};

// The file holds the painted pixels, and is byte for byte the file that
// the writer makes of those pixels at once, stored or compressed.
TEST_F(LargeDesktopScreen, ShotsAreTheWritersFileOfThePaintedPixels) {
  for (const Area& a : kLargeAreas) {
    for (int level : {0, 1, 6}) {
      SCOPED_TRACE(std::string(a.name) + ", level " + std::to_string(level));
      const std::string path = dir_.file("shot.png");
      kavrix_test::DecodedPng png;
      ASSERT_NO_FATAL_FAILURE(expect_png_shot_of_the_desktop(path, level, a, &png));

      kavrix::PngWriteOptions o;
      o.level = level;
      o.opaque = true;
      const std::string reference = dir_.file("reference.png");
      ASSERT_EQ(kavrix::write_png_internal(reference.c_str(), a.w, a.h, png.rgba.data(), 0, 0, o),
                0);
      EXPECT_TRUE(kavrix_test::read_file(path) == kavrix_test::read_file(reference))
          << "the shot is not the writer's file of its pixels";
    }
  }
}

// A JPEG shot, compressed while the server writes the picture, is byte for
// byte the writer's JPEG of the pixels that a stored PNG shot holds.
TEST_F(LargeDesktopScreen, JpegShotsAreTheWritersFileOfTheScreensPixels) {
  for (const Area& a : kLargeAreas) {
    for (int quality : {90, 40}) {
      SCOPED_TRACE(std::string(a.name) + ", quality " + std::to_string(quality));
      const std::string shot = dir_.file("shot.jpg"), stored = dir_.file("stored.png");
      const std::string region = a.region[0] ? std::string("{") + (a.region + 1) + "}" : "{}";
      ASSERT_EQ(kavrix_screenshot(stored.c_str(), region.c_str(), nullptr), 0);
      const std::string options =
          "{\"quality\":" + std::to_string(quality) + a.region + "}";
      ASSERT_EQ(kavrix_screenshot(shot.c_str(), options.c_str(), nullptr), 0) << kavrix_last_error();
      const kavrix_test::DecodedPng png = kavrix_test::decode_png(stored);
      ASSERT_TRUE(png.ok) << png.error;
      ASSERT_EQ(png.width, static_cast<uint32_t>(a.w));
      const std::string reference = dir_.file("reference.jpg");
      ASSERT_EQ(kavrix::write_jpeg(reference.c_str(), a.w, a.h, png.rgba.data(), 0, 0, quality), 0);
      EXPECT_TRUE(kavrix_test::read_file(shot) == kavrix_test::read_file(reference))
          << "the shot is not the writer's file of the screen's pixels";
    }
  }
}

TEST_F(DesktopScreen, JpegHoldsThePaintedPixelsWithinJpegsLoss) {
  for (const Area& a : kAreas) {
    SCOPED_TRACE(a.name);
    const std::string path = dir_.file("shot.JPG");
    const std::string options = std::string("{\"quality\":95") + a.region + "}";
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), options.c_str(), &report), 0)
        << kavrix_last_error();
    const kavrix_test::DecodedJpeg jpeg = kavrix_test::decode_jpeg(path);
    ASSERT_TRUE(jpeg.ok) << jpeg.error;
    ASSERT_EQ(jpeg.width, static_cast<uint32_t>(a.w));
    ASSERT_EQ(jpeg.height, static_cast<uint32_t>(a.h));
    const kavrix_test::JpegError e = kavrix_test::jpeg_error(jpeg, [&](int x, int y, uint8_t* rgb) {
      const Rgb want = desktop(a.x + x, a.y + y);
      rgb[0] = want.r;
      rgb[1] = want.g;
      rgb[2] = want.b;
    });
    // Colour at half resolution blurs the sharp edges of the strokes; a
    // shifted or swapped picture is off by tens everywhere.
    EXPECT_LT(e.mean, 5.0) << "max " << e.max;
  }
}

}  // namespace
