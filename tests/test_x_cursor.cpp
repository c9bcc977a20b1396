// The pointer in screenshots and recordings on Xvfb: a translucent ARGB
// cursor of the test's own, placed with XWarpPointer, compared with the
// cursor image that libXfixes hands out, composited by a reference here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include "kavrix.h"
#include "media_probe.h"
#include "png_decode.h"
#include "prepared_screen.h"
#include "recording_jobs.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11/cursor_overlay.h"
#include "x11/x_connection.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbServer;

// Premultiplied ARGB words of a cursor, rows packed.
struct CursorPicture {
  int width, height, xhot, yhot;
  std::vector<uint32_t> argb;
};

// Translucent everywhere but in a few places, with colours that change
// across it: a wrong blend, a swapped channel or a shifted row shows.
CursorPicture translucent_cursor() {
  CursorPicture c{24, 20, 5, 6, {}};
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const uint32_t a = static_cast<uint32_t>((x * 11 + y * 13) % 256);
      const uint32_t r = a * static_cast<uint32_t>((x * 37) % 256) / 255;
      const uint32_t g = a * static_cast<uint32_t>((y * 53) % 256) / 255;
      const uint32_t b = a * static_cast<uint32_t>(((x + y) * 29) % 256) / 255;
      c.argb.push_back(a << 24 | r << 16 | g << 8 | b);
    }
  }
  return c;
}

CursorPicture solid_cursor(int width, int height) {
  CursorPicture c{width, height, 0, 0, {}};
  c.argb.assign(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
  return c;
}

// Makes `picture` the cursor of the root window through RENDER. The cursor
// lives as long as the connection.
void define_root_cursor(Display* d, const CursorPicture& picture) {
  const Window root = DefaultRootWindow(d);
  XRenderPictFormat* format = XRenderFindStandardFormat(d, PictStandardARGB32);
  ASSERT_NE(format, nullptr);
  const Pixmap pixmap = XCreatePixmap(d, root, picture.width, picture.height, 32);
  std::vector<uint32_t> words = picture.argb;
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 32, ZPixmap, 0,
                               reinterpret_cast<char*>(words.data()), picture.width,
                               picture.height, 32, picture.width * 4);
  ASSERT_NE(image, nullptr);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, picture.width, picture.height);
  image->data = nullptr;  // the words are ours
  XDestroyImage(image);
  XFreeGC(d, gc);
  const Picture pict = XRenderCreatePicture(d, pixmap, format, 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(d, pict, picture.xhot, picture.yhot);
  XRenderFreePicture(d, pict);
  XFreePixmap(d, pixmap);
  XDefineCursor(d, root, cursor);
  XSync(d, False);
}

void warp(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// The server's own cursor image, through libXfixes: one unsigned long per
// pixel, the ARGB word in its low 32 bits.
CursorPicture server_cursor(Display* d, int* x, int* y) {
  CursorPicture c{0, 0, 0, 0, {}};
  XFixesCursorImage* image = XFixesGetCursorImage(d);
  if (!image) return c;
  c.width = image->width;
  c.height = image->height;
  c.xhot = image->xhot;
  c.yhot = image->yhot;
  for (int i = 0; i < c.width * c.height; ++i) {
    c.argb.push_back(static_cast<uint32_t>(image->pixels[i] & 0xFFFFFFFFul));
  }
  *x = image->x;
  *y = image->y;
  XFree(image);
  return c;
}

struct Rect {
  int x, y, w, h;
};

// Expected RGB of the screenshot of `r`: the painted pixels, the cursor
// blended over them in reals where it lies (hot spot at px, py).
std::vector<double> reference_picture(const Rect& r, const CursorPicture& c, int px, int py) {
  std::vector<double> out(static_cast<size_t>(r.w) * r.h * 3);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const kavrix_test::Rgb p = kavrix_test::known_pixel(r.x + x, r.y + y);
      double rgb[3] = {static_cast<double>(p.r), static_cast<double>(p.g),
                       static_cast<double>(p.b)};
      const int cx = r.x + x - (px - c.xhot), cy = r.y + y - (py - c.yhot);
      if (cx >= 0 && cy >= 0 && cx < c.width && cy < c.height) {
        const uint32_t w = c.argb[static_cast<size_t>(cy) * c.width + cx];
        const double a = (w >> 24) / 255.0;
        rgb[0] = ((w >> 16) & 0xFF) + rgb[0] * (1 - a);
        rgb[1] = ((w >> 8) & 0xFF) + rgb[1] * (1 - a);
        rgb[2] = (w & 0xFF) + rgb[2] * (1 - a);
      }
      for (int k = 0; k < 3; ++k) out[(static_cast<size_t>(y) * r.w + x) * 3 + k] = rgb[k];
    }
  }
  return out;
}

// The largest difference between the PNG and the reference, in levels.
double max_difference(const kavrix_test::DecodedPng& png, const std::vector<double>& want) {
  double worst = 0;
  for (size_t i = 0; i < static_cast<size_t>(png.width) * png.height; ++i) {
    for (int k = 0; k < 3; ++k) {
      worst = std::max(worst, std::fabs(png.rgba[i * 4 + k] - want[i * 3 + k]));
    }
  }
  return worst;
}

// A painted screen, and the host's own connection to it, which sets the
// root window's cursor and moves the pointer.
using PaintedPointerScreen = kavrix_test::PaintedScreenTest<320, 240>;

class PointerShots : public PaintedPointerScreen {
 protected:
  static void SetUpTestSuite() {
    PaintedPointerScreen::SetUpTestSuite();
    if (!server_->ok()) return;
    host_ = XOpenDisplay(server_->name().c_str());
    if (host_) define_root_cursor(host_, translucent_cursor());
  }
  static void TearDownTestSuite() {
    if (host_) XCloseDisplay(host_);
    host_ = nullptr;
    PaintedPointerScreen::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PaintedPointerScreen::SetUp());
    ASSERT_NE(host_, nullptr);
  }

  inline static Display* host_ = nullptr;
};

TEST_F(PointerShots, TheCursorIsBlendedWhereThePointerIsAndClippedAtTheEdges) {
  struct Case {
    const char* name;
    const char* options;
    int px, py;  // the pointer
    Rect rect;
    bool drawn;
  } cases[] = {
      {"middle", R"({"cursor":true})", 100, 80, {0, 0, 320, 240}, true},
      {"top left, clipped", R"({"cursor":true})", 1, 2, {0, 0, 320, 240}, true},
      {"bottom right, clipped", R"({"cursor":true})", 318, 238, {0, 0, 320, 240}, true},
      {"region, relative to it", R"({"cursor":true,"region":{"x":90,"y":70,"w":40,"h":30}})", 100,
       80, {90, 70, 40, 30}, true},
      {"region's right edge cuts it", R"({"cursor":true,"region":{"x":0,"y":0,"w":110,"h":90}})",
       100, 80, {0, 0, 110, 90}, true},
      {"off by default", nullptr, 100, 80, {0, 0, 320, 240}, false},
      {"off when false", R"({"cursor":false})", 100, 80, {0, 0, 320, 240}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warp(host_, c.px, c.py);
    int sx = 0, sy = 0;
    const CursorPicture reference = server_cursor(host_, &sx, &sy);
    ASSERT_EQ(reference.width, 24);
    ASSERT_EQ(reference.xhot, 5);
    ASSERT_EQ(sx, c.px);
    ASSERT_EQ(sy, c.py);
    EXPECT_EQ(reference.argb, translucent_cursor().argb);

    const std::string path = dir_.file("p.png");
    ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, nullptr), 0) << kavrix_last_error();
    const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_EQ(png.width, static_cast<uint32_t>(c.rect.w));
    ASSERT_EQ(png.height, static_cast<uint32_t>(c.rect.h));
    CursorPicture none{0, 0, 0, 0, {}};
    const std::vector<double> with = reference_picture(c.rect, reference, c.px, c.py);
    const std::vector<double> without = reference_picture(c.rect, none, c.px, c.py);
    // Within the rounding of one blend; and far from the other picture.
    EXPECT_LE(max_difference(png, c.drawn ? with : without), 0.5 + 1e-9);
    EXPECT_GT(max_difference(png, c.drawn ? without : with), 20);
    for (int i = 0; i < c.rect.w * c.rect.h; ++i) ASSERT_EQ(png.rgba[i * 4 + 3], 255);
  }
}

// The overlay asks for the image once, and again only when the cursor
// changes; every draw follows the pointer.
TEST_F(PointerShots, TheImageIsFetchedOnlyWhenTheCursorChanges) {
  kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
  ASSERT_TRUE(conn);
  const Window root = DefaultRootWindow(conn->display());
  kavrix::CursorOverlay overlay(conn.get(), root, root);
  ASSERT_TRUE(overlay.available());
  std::vector<uint8_t> picture(kWidth * kHeight * 4);
  auto draw = [&] {
    std::fill(picture.begin(), picture.end(), 0);
    overlay.draw(picture.data(), kWidth * 4, kWidth, kHeight, 0, 0, false);
  };
  auto white_at = [&](int x, int y) { return picture[(y * kWidth + x) * 4] == 255; };

  for (int i = 0; i < 5; ++i) {
    warp(host_, 50 + 10 * i, 60);
    draw();
    // The translucent cursor's pixel (23, 19), with its hot spot at (5, 6).
    EXPECT_NE(picture[((60 - 6 + 19) * kWidth + 50 + 10 * i - 5 + 23) * 4 + 2], 0) << i;
  }
  EXPECT_EQ(overlay.image_fetches(), 1);

  define_root_cursor(host_, solid_cursor(8, 8));
  warp(host_, 200, 100);
  // Until the server's notice of the new cursor has come and a draw has
  // fetched its image.
  kavrix_test::wait_until([&] {
    draw();
    return overlay.image_fetches() >= 2;
  });
  EXPECT_EQ(overlay.image_fetches(), 2);
  draw();
  EXPECT_TRUE(white_at(200, 100));
  EXPECT_TRUE(white_at(207, 107));
  EXPECT_FALSE(white_at(208, 100));
  for (int i = 0; i < 5; ++i) draw();
  EXPECT_EQ(overlay.image_fetches(), 2);
  define_root_cursor(host_, translucent_cursor());
}

// Where the white solid cursor lies in a decoded picture: the mean of the
// columns and rows that are bright; -1 when none is.
std::pair<double, double> bright_centre(const kavrix_test::DecodedPicture& p) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (p.r(x, y) > 200 && p.g(x, y) > 200 && p.b(x, y) > 200) {
        sx += x;
        sy += y;
        n += 1;
      }
    }
  }
  if (n == 0) return {-1, -1};
  return {sx / n, sy / n};
}

TEST(PointerRecording, EveryFrameHasThePointerWhereItIsThen) {
  XvfbServer server({320, 240, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  Display* host = XOpenDisplay(server.name().c_str());
  ASSERT_NE(host, nullptr);
  GC gc = XCreateGC(host, DefaultRootWindow(host), 0, nullptr);
  XSetForeground(host, gc, 0x202020);
  XFillRectangle(host, DefaultRootWindow(host), gc, 0, 0, 320, 240);
  XFreeGC(host, gc);
  define_root_cursor(host, solid_cursor(16, 16));
  warp(host, 40, 50);
  ScopedDisplayEnv env(server.name());
  kavrix_test::TempDir dir;
  const std::string path = dir.file("p.mkv");

  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), R"({"cursor":true,"fps":20})", &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  warp(host, 240, 160);
  const int64_t moved_at = kavrix::g_jobs[job - 1].frames.load();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, moved_at + 4));
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  XCloseDisplay(host);

  const auto pictures = kavrix_test::decode_video(path, 1000);
  ASSERT_GE(pictures.size(), 7u);
  // The first frames before the move, the last ones after it: the centre of
  // a 16 x 16 cursor whose hot spot is its top left corner.
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto [x, y] = bright_centre(pictures[i]);
    const bool before = std::fabs(x - 47.5) < 2 && std::fabs(y - 57.5) < 2;
    const bool after = std::fabs(x - 247.5) < 2 && std::fabs(y - 167.5) < 2;
    EXPECT_TRUE(before || after) << "cursor centre at " << x << ", " << y;
    if (i < 3) {
      EXPECT_TRUE(before);
    }
    if (i + 3 >= pictures.size()) {
      EXPECT_TRUE(after);
    }
  }
}

}  // namespace
