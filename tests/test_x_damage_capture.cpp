// A recording's damage-driven pictures against whole reads of the same
// moments: the screen, a region, a window and the screen with the pointer
// moving, while a client paints known changes between the pictures; the
// rows converted against a whole conversion; and the whole read that comes
// every refresh interval, with or without damage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include "prepared_screen.h"
#include "record/capture_loop.h"
#include "record/damage_capture.h"
#include "record/ffmpeg_compat.h"
#include "record/picture_converter.h"
#include "x11/picture_source.h"
#include "x11/x_connection.h"
#include "kavrix.h"
#include "media_probe.h"
#include "wait_until.h"
#include "x_paint.h"

namespace {

using kavrix::ChangedRows;
using kavrix::DamageCapture;
using kavrix::GrabView;
using kavrix::PictureSource;
using kavrix::SourceSetup;

using DamageCaptureTest = kavrix_test::PaintedScreenTest<320, 240>;

// The test's own client, which paints.
struct Painter {
  Display* d = nullptr;
  // The fixed seed gives the same rectangles and pointer positions on each run, so a failing step
  // can be reproduced.
  std::mt19937 rng{7};
  explicit Painter(const std::string& name) { d = XOpenDisplay(name.c_str()); }
  ~Painter() {
    if (d) XCloseDisplay(d);
  }
  // A few rectangles of random colours, some across the edges of `w`.
  void scribble(Window w, int width, int height) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      XSetForeground(d, gc, rng() & 0xFFFFFF);
      // The cast comes before the subtraction so that it is signed: for a width of 320, x runs
      // from -10 to 329. A narrow rectangle can therefore land wholly outside the window and
      // change nothing.
      const int x = static_cast<int>(rng() % (width + 20)) - 10;
      const int y = static_cast<int>(rng() % (height + 20)) - 10;
      XFillRectangle(d, w, gc, x, y, 1 + rng() % 60, 1 + rng() % 40);
    }
    XFreeGC(d, gc);
    // Waits until the server has carried out the painting. The grab that follows runs on another
    // connection, and nothing else orders the two.
    XSync(d, False);
  }
};

// The colours of two pictures of width x height that differ.
int differing_pixels(const GrabView& a, const GrabView& b, int width, int height) {
  // Each picture is walked by its own stride, since the two may pad their rows differently. Only
  // three of the four bytes of a pixel are compared, so a difference in the fourth doesn't count.
  int n = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* ra = a.pixels + static_cast<std::ptrdiff_t>(y) * a.stride;
    const uint8_t* rb = b.pixels + static_cast<std::ptrdiff_t>(y) * b.stride;
    for (int x = 0; x < width; ++x) n += std::memcmp(ra + 4 * x, rb + 4 * x, 3) != 0;
  }
  return n;
}

// Format and size have to be set before the buffer is asked for, as FFmpeg works out the planes
// from them. The pixels start out undefined, so a frame needs one whole conversion before rows of
// it can be updated.
kavrix::FramePtr yuv_frame(int width, int height) {
  kavrix::FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 32), 0);
  return frame;
}

bool same_yuv(const AVFrame* a, const AVFrame* b) {
  for (int plane = 0; plane < 3; ++plane) {
    // Planes 1 and 2 hold the colour at half size both ways: a 150 x 100 picture has 75 x 50
    // there. Only these w bytes of a row are compared, because the padding up to linesize may hold
    // anything.
    const int w = plane ? a->width / 2 : a->width, h = plane ? a->height / 2 : a->height;
    for (int y = 0; y < h; ++y) {
      if (std::memcmp(a->data[plane] + static_cast<std::ptrdiff_t>(y) * a->linesize[plane],
                      b->data[plane] + static_cast<std::ptrdiff_t>(y) * b->linesize[plane],
                      static_cast<size_t>(w)) != 0) {
        return false;
      }
    }
  }
  return true;
}

struct SourceCase {
  const char* name;
  bool window;
  kavrix::GrabRect rect;  // in the root window, or in the window
  bool cursor;
};

// Keeps one capture and one converted frame alive through 40 steps, so that a change missed in one
// step stays visible as a stale pixel in the later ones. Each source starts with a fresh
// connection, capture and converter.
TEST_F(DamageCaptureTest, EveryPictureEqualsAWholeReadOfTheSameMoment) {
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  const Window root = DefaultRootWindow(painter.d);
  const Window win = XCreateSimpleWindow(painter.d, root, 40, 30, 150, 100, 0, 0, 0x336699);
  XMapRaised(painter.d, win);
  XDefineCursor(painter.d, root, XCreateFontCursor(painter.d, XC_crosshair));
  XSync(painter.d, False);

  const SourceCase cases[] = {
      {"the screen", false, {0, 0, 320, 240}, false},
      {"a region", false, {50, 40, 160, 100}, false},
      {"a window", true, {0, 0, 150, 100}, false},
      {"the screen with the pointer", false, {0, 0, 320, 240}, true},
      {"a region with the pointer", false, {60, 50, 120, 80}, true},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    const SourceSetup setup{DefaultRootWindow(conn->display()), c.window ? win : 0, c.rect,
                            c.cursor};
    const int w = c.rect.width, h = c.rect.height;
    std::vector<uint8_t> compose(static_cast<size_t>(w) * h * 4);
    // The interval of 1 << 30 ms, with each grab below passing time 0, keeps the periodic refresh
    // from falling due. A refresh would repair missed damage and hide it from the comparison. The
    // capture gets a bare pointer to `compose`, which is declared first and so outlives it.
    DamageCapture capture(conn.get(), setup, compose.data(), 1 << 30);
    // Without this check a capture that fell back to whole reads would pass the comparisons and
    // test nothing about damage.
    ASSERT_TRUE(capture.damage_driven());
    kavrix::PictureConverter converter;
    ASSERT_TRUE(converter.open(w, h, AV_PIX_FMT_YUV420P));
    kavrix::FramePtr kept = yuv_frame(w, h), whole = yuv_frame(w, h);

    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Some steps change nothing, some paint, some move the pointer.
      if (step % 4 == 1) {
        // The root is painted over its full size even when the source is a region, so some damage
        // falls partly or wholly outside the rectangle being captured.
        painter.scribble(c.window ? win : root, c.window ? 150 : 320, c.window ? 100 : 240);
      }
      if (step % 4 == 2 && c.cursor) {
        XWarpPointer(painter.d, None, root, 0, 0, 0, 0, static_cast<int>(painter.rng() % 320),
                     static_cast<int>(painter.rng() % 240));
        XSync(painter.d, False);
      }
      ChangedRows changed;
      const GrabView view = capture.grab(step, 0, &changed);
      ASSERT_NE(view.pixels, nullptr);
      // Rules out the fallback pattern, which could otherwise match the reference's own pattern
      // and pass as a correct read.
      ASSERT_TRUE(view.from_screen);
      // A whole read of the same moment, on a connection of its own.
      kavrix::XConnectionPtr ref_conn = kavrix::XConnection::open_for_worker();
      PictureSource reference(ref_conn.get(), setup);
      const GrabView want = reference.grab(0);
      ASSERT_TRUE(want.from_screen);
      // Checked before any conversion, so that a wrong read fails here and a wrong conversion
      // fails at the YUV comparison.
      ASSERT_EQ(differing_pixels(view, want, w, h), 0);
      // The converted picture kept across steps, converted as far as it
      // changed, equals a whole conversion.
      if (step == 0 || changed.whole) {
        converter.convert(view.pixels, view.stride, kept.get());
      } else if (!changed.unchanged()) {
        converter.convert_rows(view.pixels, view.stride, kept.get(), changed.bands);
      }
      converter.convert(want.pixels, want.stride, whole.get());
      ASSERT_TRUE(same_yuv(kept.get(), whole.get()));
    }
    const kavrix::DamageCaptureCounts& counts = capture.counts();
    // A window is read whole whenever it changed: with 40 pictures and 29 unchanged, that is 11
    // whole reads. The other sources read whole just once, for the first picture, and take bands
    // from then on.
    EXPECT_EQ(counts.whole_reads, c.window ? counts.pictures - counts.unchanged : 1);
    // Of 40 steps, the first reads whole and 10 paint, which leaves 29 quiet ones; pointer moves
    // take up to 10 more and leave 19. The bounds of 20 and 10 allow for some extra damage.
    EXPECT_GE(counts.unchanged, c.cursor ? 10 : 20) << "steps that changed nothing read nothing";
    if (!c.window) {
      EXPECT_GT(counts.band_reads, 0);
      // With h = 240 and 10 band reads, fewer than 2400 rows must have been read, so at least one
      // band was shorter than the picture.
      EXPECT_LT(counts.rows_read, counts.band_reads * h) << "some reads took only some rows";
    }
  }
}

TEST_F(DamageCaptureTest, AWholeReadComesEveryRefreshIntervalDamageOrNot) {
  kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
  ASSERT_NE(conn, nullptr);
  const SourceSetup setup{DefaultRootWindow(conn->display()), 0, {0, 0, 320, 240}, false};
  std::vector<uint8_t> compose(320u * 240 * 4);
  DamageCapture capture(conn.get(), setup, compose.data(), 100);
  ChangedRows changed;
  // Times as the loop passes them: the refresh goes by them, not by slots.
  const int64_t times[] = {0, 50, 99, 100, 150, 199, 260, 300};
  // The interval of 100 ms counts from the last whole read, not from multiples of 100. The read at
  // 260 comes 160 ms after the one at 100, and 300 is then only 40 ms later, so it stays
  // unchanged. `changed` is reused, so each grab has to overwrite what the last one left in it.
  const bool whole[] = {true, false, false, true, false, false, true, false};
  for (size_t i = 0; i < std::size(times); ++i) {
    capture.grab(static_cast<int64_t>(i), times[i], &changed);
    EXPECT_EQ(changed.whole, whole[i]) << "at " << times[i] << " ms";
    if (!whole[i]) {
      EXPECT_TRUE(changed.unchanged()) << "at " << times[i] << " ms";
    }
  }
}

TEST(DamageCaptureFallback, WithoutDamageOrAServerEveryPictureIsReadWhole) {
  // No server: the pattern, read whole every time.
  const SourceSetup setup{0, 0, {0, 0, 64, 32}, false};
  std::vector<uint8_t> compose(64u * 32 * 4);
  DamageCapture capture(nullptr, setup, compose.data());
  EXPECT_FALSE(capture.damage_driven());
  for (int i = 0; i < 3; ++i) {
    ChangedRows changed;
    const GrabView view = capture.grab(i, i, &changed);
    EXPECT_TRUE(changed.whole);
    EXPECT_FALSE(view.from_screen);
    // The third byte of the first pixel goes 0, 7, 14, which shows that the frame number reaches
    // the pattern and that no earlier picture is handed out again.
    EXPECT_EQ(view.pixels[2], static_cast<uint8_t>(7 * i)) << "the pattern of frame " << i;
  }
  // A server without DAMAGE.
  kavrix_test::XvfbServer server({160, 120, 24, 1, -1, {"-extension", "DAMAGE"}});
  ASSERT_TRUE(server.ok()) << server.error();
  // Has to precede the connection, because open_for_worker takes no display name.
  kavrix_test::ScopedDisplayEnv env(server.name());
  kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
  ASSERT_NE(conn, nullptr);
  const SourceSetup screen{DefaultRootWindow(conn->display()), 0, {0, 0, 160, 120}, false};
  std::vector<uint8_t> buffer(160u * 120 * 4);
  DamageCapture plain(conn.get(), screen, buffer.data());
  EXPECT_FALSE(plain.damage_driven());
  for (int i = 0; i < 3; ++i) {
    ChangedRows changed;
    EXPECT_TRUE(plain.grab(i, i, &changed).from_screen);
    // Nothing is painted between these grabs, yet each reports a whole change: without damage
    // events the capture can't tell that the screen stood still.
    EXPECT_TRUE(changed.whole);
  }
}

}  // namespace

namespace {

std::atomic<int64_t> g_pictures_sent{0};

// Frames count from 0, so frame 5 means that 6 pictures have been sent.
void count_picture(const kavrix::RecordingJob&, int64_t frame) { g_pictures_sent = frame + 1; }

TEST_F(DamageCaptureTest, ARecordingShowsEveryChangeInItsOrder) {
  Painter painter(server_->name());
  ASSERT_NE(painter.d, nullptr);
  const Window root = DefaultRootWindow(painter.d);
  GC gc = XCreateGC(painter.d, root, 0, nullptr);
  auto fill = [&](unsigned long colour) {
    XSetForeground(painter.d, gc, colour);
    XFillRectangle(painter.d, root, gc, 0, 0, 320, 240);
    XSync(painter.d, False);
  };
  fill(0xFF0000);
  g_pictures_sent = 0;
  // Set before the recording starts so that its first pictures are counted, and cleared only after
  // kavrix_stop has returned.
  kavrix::g_picture_sent_hook = &count_picture;
  const std::string path = dir_.path() + "/changes.mp4";
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), "{\"region\":{\"x\":32,\"y\":16,\"w\":160,\"h\":96},\"fps\":30}",
                         &job),
            0)
      << kavrix_last_error();
  // Each colour stays for a few pictures, however slow the machine.
  auto after_pictures = [](int64_t n) {
    ASSERT_TRUE(kavrix_test::wait_until([n] { return g_pictures_sent.load() >= n; }));
  };
  after_pictures(6);
  fill(0x00FF00);
  // The count is read again after the fill. If 8 pictures have been sent by then, this waits for
  // 14, which leaves room for one that was already under way with the old colour.
  after_pictures(g_pictures_sent.load() + 6);
  fill(0x0000FF);
  after_pictures(g_pictures_sent.load() + 6);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  kavrix::g_picture_sent_hook = nullptr;
  XFreeGC(painter.d, gc);
  const std::vector<kavrix_test::DecodedPicture> pictures = kavrix_test::decode_video(path, 1000);
  // Three waits of at least 6 pictures each give 18.
  ASSERT_GE(pictures.size(), 18u) << report;
  // Each picture is one of the three, never a mix, in the order painted.
  int last = 0;
  std::string sequence;
  for (const kavrix_test::DecodedPicture& p : pictures) {
    ASSERT_TRUE(p.ok);
    int colour = -1;
    for (int corner = 0; corner < 4; ++corner) {
      // Bit 0 of `corner` picks the side and bit 1 the top or bottom, 4 pixels in from the edges.
      // An update that reached only some rows would leave the corners in different colours.
      const int x = corner % 2 ? p.width - 4 : 4, y = corner / 2 ? p.height - 4 : 4;
      // The thresholds leave room for lossy coding, which doesn't return exact colours. Red is 0,
      // green 1 and blue 2, the order of painting, so the sequence may only stay level or rise.
      const int c = p.r(x, y) > 200 ? 0 : p.g(x, y) > 200 ? 1 : p.b(x, y) > 200 ? 2 : -1;
      ASSERT_NE(c, -1) << "picture " << sequence.size() << " at " << x << "," << y;
      if (colour == -1) colour = c;
      ASSERT_EQ(c, colour) << "a picture mixes two colours: " << sequence.size();
    }
    sequence += static_cast<char>('0' + colour);
    ASSERT_GE(colour, last) << sequence;
    last = colour;
  }
  EXPECT_EQ(sequence.front(), '0') << sequence;
  EXPECT_EQ(sequence.back(), '2') << sequence;
  // The order check alone would accept a jump from red straight to blue, so green is looked for by
  // itself.
  EXPECT_NE(sequence.find('1'), std::string::npos) << sequence;
}

}  // namespace
