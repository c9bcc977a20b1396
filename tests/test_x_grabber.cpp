// Grabbers on private X servers: the pixels of every source through shared
// memory and the core request, in every pixel order, lent and copied; what
// damage says changed; sources whose geometry changes under an open
// grabber; several threads, a forked child, a server that goes away or
// stops, bad handles; and the window list.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros (Bool, True) would clash with its names.
#include <rapidjson/document.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "kavrix.h"
#include "prepared_screen.h"
#include "process_resources.h"
#include "wait_until.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::known_pixel;
using kavrix_test::Rgb;
using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

// Closes the grabber it holds.
struct OpenGrabber {
  // Zero stands for no grabber: the destructor skips it, and a test that closes the grabber itself
  // sets it back to zero so that it is not closed twice.
  int32_t handle = 0;
  // Keeps the result of the open, which a constructor cannot return. Tests assert that it is 0
  // before they use the handle.
  int32_t rc = 0;
  explicit OpenGrabber(const std::string& options) {
    rc = kavrix_grabber_open(options.c_str(), &handle);
  }
  ~OpenGrabber() {
    if (handle) kavrix_grabber_close(handle);
  }
  // A copy would hold the same handle and close it a second time. Deleting the copy also rules out
  // moves, so a vector has to hold these through pointers.
  OpenGrabber(const OpenGrabber&) = delete;
  OpenGrabber& operator=(const OpenGrabber&) = delete;
};

// Copies the text into a string, so the result does not depend on how long the library keeps its
// own. A refused call gives an empty string, which reads_of turns into -1.
std::string info_of(int32_t handle) {
  const char* json = nullptr;
  if (kavrix_grabber_info(handle, &json) != 0 || !json) return "";
  return json;
}

// The grabber's own count of reads, taken from its info text. Tests compare it before and after a
// grab to tell whether pixels were fetched or an earlier frame was reused. Text that is not a JSON
// object, or that lacks the member, gives -1.
int64_t reads_of(int32_t handle) {
  rapidjson::Document doc;
  doc.Parse(info_of(handle).c_str());
  if (!doc.IsObject() || !doc.HasMember("reads")) return -1;
  return doc["reads"].GetInt64();
}

// Asks twice: with no array and a capacity of 0 the call only reports the count, then a second
// call fills an array of that size. An empty result can mean either no changes or a refused call.
std::vector<kavrix_rect> changes_of(int32_t handle) {
  int32_t count = 0;
  if (kavrix_grabber_changes(handle, nullptr, 0, &count) != 0) return {};
  std::vector<kavrix_rect> rects(static_cast<size_t>(count));
  if (count > 0) kavrix_grabber_changes(handle, rects.data(), count, &count);
  return rects;
}

// The colour at (x, y) of a frame, whatever its order.
Rgb pixel_at(const kavrix_frame& f, int x, int y) {
  // Rows are found through the stride, not the width, because a frame may carry padding after each
  // row. The row number is widened to 64 bits before the product.
  const uint8_t* p = f.pixels + static_cast<int64_t>(y) * f.stride;
  switch (f.pixel_format) {
    // BGRA stores blue first, so red is read from offset 2. RGBA and RGB both start with red and
    // differ only in the step of 4 or 3 bytes a pixel.
    case KAVRIX_BGRA: p += 4 * x; return {p[2], p[1], p[0]};
    case KAVRIX_RGBA: p += 4 * x; return {p[0], p[1], p[2]};
    default: p += 3 * x; return {p[0], p[1], p[2]};
  }
}

// How many pixels of the frame differ from expected(x, y) (frame pixels);
// the first one is described in `where`.
int wrong_pixels(const kavrix_frame& f, const std::function<Rgb(int, int)>& expected,
                 std::string* where) {
  // Every mismatch is counted, but only the first, in order of rows from the top, is put into
  // words. A wholly wrong frame therefore costs one string, not one for each pixel.
  int wrong = 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const Rgb got = pixel_at(f, x, y), want = expected(x, y);
      if (got.r != want.r || got.g != want.g || got.b != want.b) {
        if (wrong++ == 0 && where) {
          *where = "first at " + std::to_string(x) + "," + std::to_string(y) + ": got " +
                   std::to_string(got.r) + "/" + std::to_string(got.g) + "/" +
                   std::to_string(got.b) + ", want " + std::to_string(want.r) + "/" +
                   std::to_string(want.g) + "/" + std::to_string(want.b);
        }
      }
    }
  }
  return wrong;
}

// The alpha bytes of a four-byte frame that are not 255.
int translucent_pixels(const kavrix_frame& f) {
  // Three-byte pixels have no alpha byte, and stepping by four through such rows would read past
  // their end.
  if (f.pixel_format == KAVRIX_RGB) return 0;
  int n = 0;
  for (int y = 0; y < f.height; ++y) {
    const uint8_t* row = f.pixels + static_cast<int64_t>(y) * f.stride;
    // Alpha is the fourth byte in both four-byte orders, so one offset serves BGRA and RGBA. The
    // comparison adds 1 for each pixel that is not opaque.
    for (int x = 0; x < f.width; ++x) n += row[4 * x + 3] != 255;
  }
  return n;
}

// A client of the test's own on the server: windows, painting, properties.
struct Client {
  // Null when the connection fails, so tests assert on it before they call the methods, which all
  // use it unchecked.
  Display* d = nullptr;
  explicit Client(const std::string& name) { d = XOpenDisplay(name.c_str()); }
  ~Client() {
    if (d) XCloseDisplay(d);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Window root() const { return DefaultRootWindow(d); }
  // Makes the window with no border, so x and y are also where its contents begin. The sync
  // returns once the server has handled the requests, which matters because a grabber looks
  // through a connection of its own. With `map` false the window exists but is not shown.
  Window window(int x, int y, int w, int h, bool map = true) {
    const Window win = XCreateSimpleWindow(d, root(), x, y, static_cast<unsigned>(w),
                                           static_cast<unsigned>(h), 0, 0, 0x303030);
    if (map) XMapRaised(d, win);
    XSync(d, False);
    return win;
  }
  // The coordinates are those of `w`, and the colour is a pixel value such as 0x00FF00 for green.
  // After the sync the server has done the painting, so a grab made next can see it.
  void fill(Window w, int x, int y, int width, int height, unsigned long colour) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, colour);
    XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(d, gc);
    XSync(d, False);
  }
  // The seed picks the picture. Painting again with another seed lets a test tell fresh pixels
  // from those a grabber read earlier.
  void paint(Window w, int width, int height, int seed) {
    kavrix_test::paint_window(d, w, width, height,
                              [seed](int x, int y) { return known_pixel(x, y, seed); });
    XSync(d, False);
  }
};

// `more` goes in straight after the window number, so text passed there has to begin with its own
// comma.
std::string window_options(Window w, const std::string& more = "") {
  return "{\"window\":" + std::to_string(w) + more + "}";
}

// ---------------------------------------------------------------------------
// Pixels: every source, both ways of reading, every order, lent and copied.

// 640 x 480 with known_pixel's picture, and two monitors: L the left half,
// R the right half.
std::string set_up_halves(const std::string& d) {
  // Sizes are given to xrandr as pixels/millimetres: 320/100x480/100+320+0 is 320 pixels wide and
  // 480 high, with its corner at 320, 0. The word none ties the monitor to no output.
  const std::string base = "DISPLAY=" + d + " xrandr ";
  // The single | runs both commands even when the first fails, and leaves a nonzero status if
  // either did.
  const int status =
      std::system((base + "--setmonitor L 320/100x480/100+0+0 none >/dev/null 2>&1").c_str()) |
      std::system((base + "--setmonitor R 320/100x480/100+320+0 none >/dev/null 2>&1").c_str());
  if (status != 0) return "xrandr could not set the monitors up";
  return kavrix_test::paint_root(d, 0, kavrix_test::known_picture);
}

// One kind of grabber with the place and size its frames must report. For a region cut at the
// edges these are the values after the cut, not those in the options.
struct Source {
  const char* name;
  std::string options;    // without the window, which the test makes
  bool window;            // a window of the test's own, painted with seed 1
  int x, y, width, height;  // what the frame shows, in the screen or the window
};

// One way of fetching a frame. `shm` is not passed to the grabber: it selects the server on which
// the case runs.
struct PixelCase {
  bool shm;
  int order;
  bool copied;
};

// Holds two servers for the whole suite, since starting them for each test would be slow to no
// purpose. They show the same picture and monitors and differ in whether the shared memory
// extension is there, which decides how a grabber can read them.
class GrabberPixels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_[0] = new XvfbServer({640, 480, 24, 1});
    // Without MIT-SHM the grabber has to fall back on the core request. The test confirms this
    // from the method named in the info text.
    servers_[1] = new XvfbServer({640, 480, 24, 1, -1, {"-extension", "MIT-SHM"}});
    for (XvfbServer* s : servers_) {
      // Errors are gathered here and asserted in the test. A server that did not start is passed
      // over, because the test checks ok() on both before it looks at the errors.
      if (s->ok()) errors_ += set_up_halves(s->name());
    }
  }
  static void TearDownTestSuite() {
    // The loop variable is a reference to the pointer, so the null is stored in the array itself
    // and not in a copy.
    for (XvfbServer*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  inline static XvfbServer* servers_[2] = {nullptr, nullptr};
  inline static std::string errors_;
};

TEST_F(GrabberPixels, EverySourceEveryPathAndOrderShowsThePaintedPicture) {
  ASSERT_TRUE(servers_[0]->ok() && servers_[1]->ok());
  ASSERT_EQ(errors_, "");
  // The region cut at the edges starts at 600, 400 and asks for 100 x 100. The screen ends at 640
  // x 480, so 40 x 80 pixels are left. For the region of a window the position counts from the
  // window's corner, not the screen's.
  const Source sources[] = {
      {"screen", "", false, 0, 0, 640, 480},
      {"region", "\"region\":{\"x\":100,\"y\":50,\"w\":200,\"h\":120}", false, 100, 50, 200, 120},
      {"region cut at the edges", "\"region\":{\"x\":600,\"y\":400,\"w\":100,\"h\":100}", false,
       600, 400, 40, 80},
      {"monitor R", "\"monitor\":\"R\"", false, 320, 0, 320, 480},
      {"window", "", true, 0, 0, 150, 90},
      {"region of a window", "\"region\":{\"x\":10,\"y\":20,\"w\":50,\"h\":30}", true, 10, 20, 50,
       30},
  };
  // Shared memory gets all six pairings of order and lent or copied. The core request gets three,
  // which still cover each order and both ways of handing a frame over.
  const PixelCase cases[] = {{true, KAVRIX_BGRA, false},  {true, KAVRIX_RGBA, false},
                             {true, KAVRIX_RGB, false},   {true, KAVRIX_BGRA, true},
                             {true, KAVRIX_RGBA, true},   {true, KAVRIX_RGB, true},
                             {false, KAVRIX_BGRA, false}, {false, KAVRIX_RGBA, true},
                             {false, KAVRIX_RGB, false}};
  for (int s = 0; s < 2; ++s) {
    const bool shm = s == 0;
    ScopedDisplayEnv env(servers_[s]->name());
    Client client(servers_[s]->name());
    ASSERT_NE(client.d, nullptr);
    // The window covers 30 to 179 across and 40 to 129 down, so it also shows in frames of the
    // screen and in the region at 100, 50. The expected picture below allows for that.
    const Window win = client.window(30, 40, 150, 90);
    client.paint(win, 150, 90, 1);
    for (const Source& source : sources) {
      std::string options = "{" + source.options;
      if (source.window) {
        // The comma is needed only when other options come before the window; a leading one would
        // make the JSON invalid.
        options += std::string(source.options.empty() ? "" : ",") +
                   "\"window\":" + std::to_string(win);
      }
      options += "}";
      // One grabber serves all the cases of its source, so it also has to switch between orders,
      // and between lending and copying, from one grab to the next. Nothing is painted in between,
      // which is why the grabs pass KAVRIX_GRAB_ALWAYS: each case then really reads the server.
      OpenGrabber g(options);
      ASSERT_EQ(g.rc, 0) << source.name << ": " << kavrix_last_error();
      for (const PixelCase& c : cases) {
        if (c.shm != shm) continue;
        SCOPED_TRACE(std::string(source.name) + (shm ? ", shm" : ", core") + ", order " +
                     std::to_string(c.order) + (c.copied ? ", copied" : ", lent"));
        kavrix_frame f{};
        std::vector<uint8_t> buffer;
        int rc;
        if (c.copied) {
          const int bpp = c.order == KAVRIX_RGB ? 3 : 4;
          // Exactly the size of rows without padding, which the stride of 0 below asks for. The
          // 200 x 120 region takes 200 x 120 x 3 = 72000 bytes in RGB.
          buffer.assign(static_cast<size_t>(source.width) * source.height * bpp, 0);
          rc = kavrix_grabber_grab_into(g.handle, c.order, KAVRIX_GRAB_ALWAYS, buffer.data(),
                                        static_cast<int64_t>(buffer.size()), 0, &f);
        } else {
          rc = kavrix_grabber_grab(g.handle, c.order, KAVRIX_GRAB_ALWAYS, &f);
        }
        ASSERT_EQ(rc, 0) << kavrix_last_error();
        ASSERT_EQ(f.width, source.width);
        ASSERT_EQ(f.height, source.height);
        EXPECT_EQ(f.x, source.x);
        EXPECT_EQ(f.y, source.y);
        EXPECT_EQ(f.pixel_format, c.order);
        EXPECT_EQ(f.from_screen, 1);
        if (c.copied) {
          // A copied frame must point into the caller's buffer, not at memory of the library.
          EXPECT_EQ(f.pixels, buffer.data());
        }
        EXPECT_NE(info_of(g.handle).find(shm ? "\"method\":\"shm\"" : "\"method\":\"core\""),
                  std::string::npos)
            << info_of(g.handle);
        // The screen shows the window at 30, 40.
        auto expected = [&](int fx, int fy) {
          // Turns frame pixels into those of the source. Pixel 0, 0 of the region at 100, 50 is
          // screen pixel 100, 50, which lies under the window and so must show the window's own
          // pixel 70, 10 with seed 1.
          const int x = fx + source.x, y = fy + source.y;
          if (source.window) return known_pixel(x, y, 1);
          if (x >= 30 && x < 180 && y >= 40 && y < 130) return known_pixel(x - 30, y - 40, 1);
          return known_pixel(x, y);
        };
        std::string where;
        EXPECT_EQ(wrong_pixels(f, expected, &where), 0) << where;
        // Opaque pictures carry alpha 255 wherever a frame is made for the
        // caller; only the lent BGRA frame is the server's bytes.
        if (c.copied || c.order == KAVRIX_RGBA) {
          EXPECT_EQ(translucent_pixels(f), 0);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lent and copied frames.

using GrabberBuffers = kavrix_test::PaintedScreenTest<320, 240>;

TEST_F(GrabberBuffers, ALentFrameStaysWhileNothingChangesAndACopyChecksItsBuffer) {
  OpenGrabber g("{\"region\":{\"x\":10,\"y\":20,\"w\":100,\"h\":50}}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame first{}, again{};
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &first), 0);
  EXPECT_EQ(first.changed, 1);
  EXPECT_EQ(first.sequence, 1);
  // The bytes are saved before the next grab, because a lent frame's memory belongs to the grabber
  // and that grab might write to it. Comparing the two pointers' contents directly would compare
  // the memory with itself.
  const std::vector<uint8_t> bytes(first.pixels, first.pixels + first.stride * first.height);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &again), 0);
  EXPECT_EQ(again.changed, 0);
  // The sequence counts grabs, not changes, so it rises even when the same frame is lent again.
  EXPECT_EQ(again.sequence, 2);
  EXPECT_EQ(again.pixels, first.pixels) << "an unchanged source lends the same frame";
  EXPECT_EQ(std::memcmp(again.pixels, bytes.data(), bytes.size()), 0);
  // Two grabs but one read: the second was answered without fetching pixels.
  EXPECT_EQ(reads_of(g.handle), 1);

  // RGB needs 100 x 50 x 3 bytes; with a stride of 320, 320 x 49 + 300.
  struct BufferCase {
    int32_t stride;
    int64_t size;
    int rc;
  };
  // The last row needs no padding, so with a stride of 320 the limit is 320 x 49 + 300 = 15980
  // bytes, and 15979 is refused. A row takes 300 bytes, so a stride of 299 or a negative one is a
  // bad argument however large the buffer is.
  const BufferCase buffers[] = {{0, 100 * 50 * 3 - 1, KAVRIX_E_BUFFER},
                                {0, 100 * 50 * 3, KAVRIX_OK},
                                {320, 320 * 49 + 299, KAVRIX_E_BUFFER},
                                {320, 320 * 49 + 300, KAVRIX_OK},
                                {299, 1 << 20, KAVRIX_E_ARGUMENT},
                                {-4, 1 << 20, KAVRIX_E_ARGUMENT}};
  for (const BufferCase& c : buffers) {
    SCOPED_TRACE("stride " + std::to_string(c.stride) + ", size " + std::to_string(c.size));
    // Sixteen bytes more than the call is told about, all set to a marker value, so that a write
    // past the stated size shows up as a changed marker instead of damaging other memory.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.size) + 16, 0xAB);
    kavrix_frame f{};
    // No real frame has this width, so if it is still here after a refusal the frame was left
    // alone.
    f.width = -1;
    const int64_t reads = reads_of(g.handle);
    ASSERT_EQ(kavrix_grabber_grab_into(g.handle, KAVRIX_RGB, KAVRIX_GRAB_ALWAYS, buffer.data(),
                                       c.size, c.stride, &f),
              c.rc)
        << kavrix_last_error();
    if (c.rc != KAVRIX_OK) {
      EXPECT_EQ(f.width, -1) << "a refused grab writes no frame";
      EXPECT_EQ(reads_of(g.handle), reads) << "a refused grab reads nothing";
      if (c.rc == KAVRIX_E_BUFFER) {
        EXPECT_NE(std::strstr(kavrix_last_error(), "too small"), nullptr) << kavrix_last_error();
      }
      continue;
    }
    std::string where;
    EXPECT_EQ(wrong_pixels(f, [](int x, int y) { return known_pixel(x + 10, y + 20); }, &where),
              0)
        << where;
    // Nothing is written past the rows or between them.
    for (size_t i = static_cast<size_t>(c.size); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xAB) << "byte " << i << " past the buffer was written";
    }
    // With a stride of 320 the padding of the first row is bytes 300 to 319. Without padding byte
    // 300 is the first of the second row, so the check holds only for the wider stride.
    if (c.stride > 300) {
      EXPECT_EQ(buffer[300], 0xAB) << "the padding of a row was written";
    }
  }
}

// ---------------------------------------------------------------------------
// Damage.

using GrabberDamage = kavrix_test::PaintedScreenTest<400, 300>;

// Whether every pixel of `r` (frame pixels) lies in one of `rects`.
bool covered(const kavrix_rect& r, const std::vector<kavrix_rect>& rects) {
  // Tests pixel by pixel, so several rectangles may cover `r` together when none holds it alone.
  // It does not ask that the rectangles be tight: one that spans the whole frame covers everything
  // in it. Right and lower edges are exclusive.
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      bool in = false;
      for (const kavrix_rect& c : rects) {
        in = in || (x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height);
      }
      if (!in) return false;
    }
  }
  return true;
}

TEST_F(GrabberDamage, AChangeGivesItsRectangleAndNoChangeReadsNothing) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  OpenGrabber screen("{}");
  // Covers 200 to 349 across and 100 to 199 down. The fills below are placed against these limits.
  OpenGrabber region("{\"region\":{\"x\":200,\"y\":100,\"w\":150,\"h\":100}}");
  ASSERT_EQ(screen.rc, 0) << kavrix_last_error();
  ASSERT_EQ(region.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  // Both grabbers take their first grab before anything is painted. That uses up the change a new
  // grabber starts with, so whatever they report afterwards comes from the fills. The first change
  // is one rectangle as wide as the frame.
  for (int32_t h : {screen.handle, region.handle}) {
    ASSERT_EQ(kavrix_grabber_grab(h, KAVRIX_BGRA, 0, &f), 0);
    EXPECT_EQ(f.changed, 1) << "the first grab is a change";
    ASSERT_EQ(changes_of(h).size(), 1u);
    EXPECT_EQ(changes_of(h)[0].width, f.width);
  }

  // Nothing painted: nothing to wait for, and nothing read.
  EXPECT_EQ(kavrix_grabber_wait(screen.handle, 0), 0);
  // The wait gives 1 for a change and 0 when its time runs out without one. A limit of 0 only
  // polls, while this one has to run to its end.
  EXPECT_EQ(kavrix_grabber_wait(screen.handle, 50), 0);
  ASSERT_EQ(kavrix_grabber_grab(screen.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 0);
  EXPECT_EQ(f.change_count, 0);
  EXPECT_EQ(reads_of(screen.handle), 1);
  // KAVRIX_GRAB_ALWAYS reads all the same, and still says nothing changed.
  ASSERT_EQ(kavrix_grabber_grab(screen.handle, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f), 0);
  EXPECT_EQ(f.changed, 0);
  EXPECT_EQ(reads_of(screen.handle), 2);

  // A change outside the region: the screen sees it, the region does not.
  client.fill(client.root(), 20, 30, 40, 25, 0x00FF00);
  EXPECT_EQ(kavrix_grabber_wait(screen.handle, 10000), 1);
  EXPECT_EQ(kavrix_grabber_wait(region.handle, 100), 0);
  ASSERT_EQ(kavrix_grabber_grab(region.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 0);
  EXPECT_EQ(reads_of(region.handle), 1);
  // The grab also switches the order from BGRA to RGB, and must still report the change and show
  // the painted pixels.
  ASSERT_EQ(kavrix_grabber_grab(screen.handle, KAVRIX_RGB, 0, &f), 0);
  EXPECT_EQ(f.changed, 1);
  EXPECT_TRUE(covered({20, 30, 40, 25}, changes_of(screen.handle)));
  EXPECT_EQ(pixel_at(f, 25, 35).g, 255);
  EXPECT_EQ(pixel_at(f, 25, 35).r, 0);

  // A change across the region's corner: its part in the region, in the
  // region's pixels.
  client.fill(client.root(), 300, 180, 100, 60, 0xFF0000);
  EXPECT_EQ(kavrix_grabber_wait(region.handle, 10000), 1);
  ASSERT_EQ(kavrix_grabber_grab(region.handle, KAVRIX_RGBA, 0, &f), 0);
  EXPECT_EQ(f.changed, 1);
  const std::vector<kavrix_rect> rects = changes_of(region.handle);
  ASSERT_FALSE(rects.empty());
  EXPECT_TRUE(covered({100, 80, 50, 20}, rects));
  // Damage is cut to the region: a rectangle reaching past 150 x 100 would send a caller outside
  // the frame's pixels.
  for (const kavrix_rect& r : rects) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.width, 150);
    EXPECT_LE(r.y + r.height, 100);
  }
  EXPECT_EQ(pixel_at(f, 120, 90).r, 255);
  // Frame pixel 99, 79 is diagonally next to the fill's corner at 100, 80, so it catches an offset
  // that is wrong by one.
  EXPECT_EQ(pixel_at(f, 99, 79).r, known_pixel(299, 179).r) << "outside the fill";

  // Read: the next grab is unchanged again.
  ASSERT_EQ(kavrix_grabber_grab(region.handle, KAVRIX_RGBA, 0, &f), 0);
  EXPECT_EQ(f.changed, 0);
}

TEST_F(GrabberDamage, TheWaitEndsAtTheChange) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  OpenGrabber g("{\"region\":{\"x\":0,\"y\":0,\"w\":100,\"h\":100}}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  // Uses up the first change, without which the wait below could end before anything was painted.
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  std::atomic<bool> painted{false};
  // The delay gives the main thread time to be inside the wait when the change comes. Only this
  // thread uses the client until the join, so the Xlib connection is never used by two threads at
  // once.
  std::thread painter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.fill(client.root(), 10, 10, 5, 5, 0xFFFFFF);
    painted = true;
  });
  // No limit: only the change can end it.
  const int rc = kavrix_grabber_wait(g.handle, -1);
  // Joined before the checks, for two reasons: the wait may end after the server has painted but
  // before `painted` is set, and a thread destroyed while still joinable ends the process.
  painter.join();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(painted.load());
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 1);
  EXPECT_TRUE(covered({10, 10, 5, 5}, changes_of(g.handle)));
}

TEST_F(GrabberDamage, AWindowsOwnDamageCountsAndTheRestOfTheScreenDoesNot) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  const Window win = client.window(50, 50, 120, 80);
  client.paint(win, 120, 80, 2);
  OpenGrabber g(window_options(win));
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_NE(info_of(g.handle).find("\"damage\":true"), std::string::npos) << info_of(g.handle);
  // Lies outside the window, which covers 50 to 169 across and 50 to 129 down, so the window's
  // grabber has nothing to report.
  client.fill(client.root(), 300, 200, 20, 20, 0xFFFFFF);
  EXPECT_EQ(kavrix_grabber_wait(g.handle, 100), 0);
  // Drawn in the window's own coordinates, which are also those of the frame and its changes: the
  // rectangle comes back as 5, 6 and not as 55, 56.
  client.fill(win, 5, 6, 7, 8, 0x0000FF);
  EXPECT_EQ(kavrix_grabber_wait(g.handle, 10000), 1);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 1);
  EXPECT_TRUE(covered({5, 6, 7, 8}, changes_of(g.handle)));
  EXPECT_EQ(pixel_at(f, 6, 7).b, 255);
}

TEST_F(GrabberDamage, ThePointersMovesCountWhenItIsDrawn) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  OpenGrabber g("{\"cursor\":true}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  // Puts the pointer at a known place before the first grab. With no source window and the root as
  // destination, 50, 50 is a position on the screen and not a distance to move.
  XWarpPointer(client.d, None, client.root(), 0, 0, 0, 0, 50, 50);
  XSync(client.d, False);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 1);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 0) << "the pointer stayed";
  XWarpPointer(client.d, None, client.root(), 0, 0, 0, 0, 120, 80);
  XSync(client.d, False);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.changed, 1) << "the pointer moved";
  // Three grabs but two reads: the first and the one after the move. Nothing was painted, so the
  // pointer alone caused the second read.
  EXPECT_EQ(reads_of(g.handle), 2);
}

// ---------------------------------------------------------------------------
// Geometry that changes under an open grabber.

using GrabberGeometry = kavrix_test::PaintedScreenTest<400, 300>;

TEST_F(GrabberGeometry, AResizedWindowIsReadAtItsNewSizeAndAGoneOneFails) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  const Window win = client.window(20, 20, 200, 150);
  client.paint(win, 200, 150, 3);
  OpenGrabber g(window_options(win));
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0);
  EXPECT_EQ(f.width, 200);
  EXPECT_EQ(f.resized, 0);

  // The first size is wider but lower than 200 x 150, the second smaller in both directions, so
  // neither a stale width nor a stale height can pass. From 20, 20 both still fit on the 400 x 300
  // screen.
  for (const auto& size : {std::pair{300, 100}, std::pair{80, 60}}) {
    XResizeWindow(client.d, win, static_cast<unsigned>(size.first),
                  static_cast<unsigned>(size.second));
    XSync(client.d, False);
    // Painted again because a window made with default attributes loses its contents when it is
    // resized. Seed 4 in place of 3 keeps old pixels from passing for new ones.
    client.paint(win, size.first, size.second, 4);
    ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0) << kavrix_last_error();
    EXPECT_EQ(f.width, size.first);
    EXPECT_EQ(f.height, size.second);
    EXPECT_EQ(f.resized, 1);
    EXPECT_EQ(f.changed, 1);
    std::string where;
    EXPECT_EQ(wrong_pixels(f, [](int x, int y) { return known_pixel(x, y, 4); }, &where), 0)
        << where;
    // The resize is reported once: the next grab at the same size clears the flag.
    ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0);
    EXPECT_EQ(f.resized, 0);
  }

  // Hiding the window fails the grab but does not end the grabber: the same handle works again
  // once the window is mapped. The message tells this state from a destroyed window, as both give
  // the same code.
  XUnmapWindow(client.d, win);
  XSync(client.d, False);
  EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), KAVRIX_E_TARGET);
  EXPECT_NE(std::strstr(kavrix_last_error(), "not shown"), nullptr) << kavrix_last_error();
  XMapWindow(client.d, win);
  XSync(client.d, False);
  // The window's contents need not survive being unmapped, so they are painted again, with a new
  // seed to show that the grab read them afresh.
  client.paint(win, 80, 60, 5);
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0) << kavrix_last_error();
  EXPECT_EQ(pixel_at(f, 3, 3).r, known_pixel(3, 3, 5).r);

  XDestroyWindow(client.d, win);
  XSync(client.d, False);
  EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), KAVRIX_E_TARGET);
  EXPECT_NE(std::strstr(kavrix_last_error(), "gone"), nullptr) << kavrix_last_error();
  // Asking for a read regardless of changes must not get round the missing window.
  EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, KAVRIX_GRAB_ALWAYS, &f), KAVRIX_E_TARGET);
}

TEST_F(GrabberGeometry, AMonitorThatGoesFailsTheGrab) {
  const std::string base = "DISPLAY=" + server_->name() + " xrandr ";
  ASSERT_EQ(std::system((base + "--setmonitor M 100/100x100/100+50+50 none").c_str()), 0);
  OpenGrabber g("{\"monitor\":\"M\"}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.width, 100);
  EXPECT_EQ(f.x, 50);
  // Moved and made larger: followed.
  ASSERT_EQ(std::system((base + "--delmonitor M").c_str()) |
                std::system((base + "--setmonitor M 100/100x120/100+10+20 none").c_str()),
            0);
  // Grabs until the new position shows, as the grabber may not learn of the layout at once. The
  // loop stops at the first frame with x at 10, and that frame stays in `f`, so the resize is
  // still flagged when it is checked below.
  ASSERT_TRUE(kavrix_test::wait_until([&] {
    return kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f) == 0 && f.x == 10;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(f.height, 120);
  EXPECT_EQ(f.resized, 1);
  ASSERT_EQ(std::system((base + "--delmonitor M").c_str()), 0);
  EXPECT_TRUE(kavrix_test::wait_until(
      [&] { return kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f) == KAVRIX_E_TARGET; },
      std::chrono::seconds(10)));
  // The text belongs to the last grab made inside the loop, the one that ended it.
  EXPECT_NE(std::strstr(kavrix_last_error(), "no monitor \"M\""), nullptr) << kavrix_last_error();
}

TEST(GrabberScreenSize, AScreenResizedThroughRandrIsReadAtItsNewSize) {
  XvfbConfig config{1280, 720, 24, 1};
  // The test changes the screen size with xrandr -s below, so the server has to be started as one
  // that allows it.
  config.resizable = true;
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, kavrix_test::known_picture), "");
  OpenGrabber whole("{}");
  // Reaches to 1200 across and 700 down. That fits in 1280 x 720 and in 1920 x 1200, but 800 x 600
  // leaves no pixel of it.
  OpenGrabber corner("{\"region\":{\"x\":1100,\"y\":600,\"w\":100,\"h\":100}}");
  ASSERT_EQ(whole.rc, 0) << kavrix_last_error();
  ASSERT_EQ(corner.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  ASSERT_EQ(kavrix_grabber_grab(whole.handle, KAVRIX_BGRA, 0, &f), 0);
  EXPECT_EQ(f.width, 1280);
  ASSERT_EQ(kavrix_grabber_grab(corner.handle, KAVRIX_BGRA, 0, &f), 0);
  const std::string xrandr = "DISPLAY=" + server.name() + " xrandr -s ";
  ASSERT_EQ(std::system((xrandr + "1920x1200").c_str()), 0);
  ASSERT_EQ(kavrix_grabber_grab(whole.handle, KAVRIX_BGRA, 0, &f), 0) << kavrix_last_error();
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1200);
  EXPECT_EQ(f.resized, 1);
  ASSERT_EQ(std::system((xrandr + "800x600").c_str()), 0);
  ASSERT_EQ(kavrix_grabber_grab(whole.handle, KAVRIX_BGRA, 0, &f), 0) << kavrix_last_error();
  EXPECT_EQ(f.width, 800);
  EXPECT_EQ(f.height, 600);
  // The region now lies outside the screen.
  EXPECT_EQ(kavrix_grabber_grab(corner.handle, KAVRIX_BGRA, 0, &f), KAVRIX_E_TARGET);
  EXPECT_NE(std::strstr(kavrix_last_error(), "outside"), nullptr) << kavrix_last_error();
}

// ---------------------------------------------------------------------------
// Threads, a forked child, failures.

using GrabberUse = kavrix_test::PaintedScreenTest<320, 240>;

TEST_F(GrabberUse, GrabbersOnSeveralThreadsWorkAtOnce) {
  constexpr int kThreads = 4;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The results are checked on the main thread after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // Each thread reads a different region, so a frame that reached the wrong thread would show
      // wrong pixels. The last region starts at 60, 30 and still fits in 320 x 240.
      const int x = 20 * t, y = 10 * t;
      OpenGrabber g("{\"region\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                    ",\"w\":100,\"h\":80}}");
      if (g.rc != 0) {
        failures[t] = "open failed";
        return;
      }
      for (int i = 0; i < 30; ++i) {
        kavrix_frame f{};
        // Goes through the three pixel orders in turn, which makes every grab differ in format
        // from the one before.
        if (kavrix_grabber_grab(g.handle, i % 3, KAVRIX_GRAB_ALWAYS, &f) != 0) {
          failures[t] = "grab failed";
          return;
        }
        std::string where;
        if (wrong_pixels(f, [&](int px, int py) { return known_pixel(px + x, py + y); },
                         &where) != 0) {
          failures[t] = "wrong pixels, " + where;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(GrabberUse, AForkedChildCannotUseTheParentsGrabber) {
  OpenGrabber g("{}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  kavrix_frame f{};
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kavrix_frame cf{};
    const char* json = nullptr;
    // Counts the calls that answered wrongly. Test assertions made in the child would be recorded
    // only in its copy of the process, so the count travels back as the exit status.
    int bad = 0;
    bad += kavrix_grabber_grab(g.handle, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &cf) !=
           KAVRIX_E_OTHER_PROCESS;
    bad += std::strstr(kavrix_last_error(), "another process") == nullptr;
    bad += kavrix_grabber_wait(g.handle, 0) != KAVRIX_E_OTHER_PROCESS;
    bad += kavrix_grabber_info(g.handle, &json) != KAVRIX_E_OTHER_PROCESS;
    bad += kavrix_grabber_close(g.handle) != 0;  // forgets it here only
    // The close before this one must succeed even in the child, and the handle then counts as
    // closed there, no longer as another process's.
    bad += kavrix_grabber_close(g.handle) != KAVRIX_E_CLOSED;
    // Leaves at once, without running destructors or exit handlers. The child holds copies of the
    // test's objects, and ending normally would also run their clean-up on resources that the
    // parent still uses.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "calls in the child that did not refuse";
  // The parent's grabber, its connection and its segment are untouched.
  ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f), 0)
      << kavrix_last_error();
  EXPECT_NE(info_of(g.handle).find("\"method\":\"shm\""), std::string::npos);
  std::string where;
  EXPECT_EQ(wrong_pixels(f, [](int x, int y) { return known_pixel(x, y); }, &where), 0) << where;
}

TEST_F(GrabberUse, BadHandlesAndArgumentsEachGetTheirCode) {
  OpenGrabber g("{}");
  ASSERT_EQ(g.rc, 0) << kavrix_last_error();
  // A handle that was once valid, to tell KAVRIX_E_CLOSED from KAVRIX_E_HANDLE, which is for
  // numbers that no open gave out.
  int32_t closed = 0;
  ASSERT_EQ(kavrix_grabber_open("{}", &closed), 0);
  ASSERT_EQ(kavrix_grabber_close(closed), 0);
  kavrix_frame f{};
  uint8_t byte = 0;
  int32_t count = 0;
  const char* json = nullptr;
  struct Call {
    const char* what;
    std::function<int()> call;
    int rc;
  };
  // The calls run in the loop further down, not here. They capture the variables above by
  // reference, so those must outlive the table. Each row breaks one rule, with the other arguments
  // valid, so that the code can be traced to it: the region at x 400, for example, is well formed
  // but past a screen 320 wide.
  const Call calls[] = {
      {"open with no handle pointer", [] { return kavrix_grabber_open("{}", nullptr); },
       KAVRIX_E_ARGUMENT},
      {"a handle never opened", [&] { return kavrix_grabber_grab(0, 0, 0, &f); },
       KAVRIX_E_HANDLE},
      {"a handle far past the last", [&] { return kavrix_grabber_grab(1 << 30, 0, 0, &f); },
       KAVRIX_E_HANDLE},
      {"a closed grabber", [&] { return kavrix_grabber_grab(closed, 0, 0, &f); }, KAVRIX_E_CLOSED},
      {"a closed grabber closed again", [&] { return kavrix_grabber_close(closed); },
       KAVRIX_E_CLOSED},
      {"wait on a closed grabber", [&] { return kavrix_grabber_wait(closed, 0); },
       KAVRIX_E_CLOSED},
      {"no frame pointer", [&] { return kavrix_grabber_grab(g.handle, 0, 0, nullptr); },
       KAVRIX_E_ARGUMENT},
      {"an unknown pixel format", [&] { return kavrix_grabber_grab(g.handle, 3, 0, &f); },
       KAVRIX_E_ARGUMENT},
      {"an unknown flag", [&] { return kavrix_grabber_grab(g.handle, 0, 2, &f); },
       KAVRIX_E_ARGUMENT},
      {"no buffer",
       [&] { return kavrix_grabber_grab_into(g.handle, 0, 0, nullptr, 1 << 20, 0, &f); },
       KAVRIX_E_ARGUMENT},
      {"a one-byte buffer",
       [&] { return kavrix_grabber_grab_into(g.handle, 0, 0, &byte, 1, 0, &f); },
       KAVRIX_E_BUFFER},
      {"changes with no count pointer",
       [&] { return kavrix_grabber_changes(g.handle, nullptr, 0, nullptr); }, KAVRIX_E_ARGUMENT},
      {"changes with no room for their capacity",
       [&] { return kavrix_grabber_changes(g.handle, nullptr, 4, &count); }, KAVRIX_E_ARGUMENT},
      {"info with no pointer", [&] { return kavrix_grabber_info(g.handle, nullptr); },
       KAVRIX_E_ARGUMENT},
      {"info of a closed grabber", [&] { return kavrix_grabber_info(closed, &json); },
       KAVRIX_E_CLOSED},
      {"a display name that is no text",
       [&] {
         int32_t h = 0;
         return kavrix_grabber_open("{\"x_display\":5}", &h);
       },
       KAVRIX_E_ARGUMENT},
      {"a screen the server lacks",
       [&] {
         int32_t h = 0;
         return kavrix_grabber_open("{\"display\":3}", &h);
       },
       KAVRIX_E_TARGET},
      {"a monitor the screen lacks",
       [&] {
         int32_t h = 0;
         return kavrix_grabber_open("{\"monitor\":\"NOPE\"}", &h);
       },
       KAVRIX_E_TARGET},
      {"a window that does not exist",
       [&] {
         int32_t h = 0;
         return kavrix_grabber_open("{\"window\":\"0x1fffff0\"}", &h);
       },
       KAVRIX_E_TARGET},
      {"a region off the screen",
       [&] {
         int32_t h = 0;
         return kavrix_grabber_open("{\"region\":{\"x\":400,\"y\":0,\"w\":10,\"h\":10}}", &h);
       },
       KAVRIX_E_TARGET},
      {"windows with no pointer", [] { return kavrix_windows(nullptr, nullptr); },
       KAVRIX_E_ARGUMENT},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(c.call(), c.rc) << c.what << ": " << kavrix_last_error();
    EXPECT_STRNE(kavrix_last_error(), "") << c.what;
  }
  // The grabber the refusals named is still whole.
  EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0) << kavrix_last_error();
}

TEST(GrabberServer, ALostOrStalledServerFailsTheGrabAndNeverGivesThePattern) {
  // Killing ends the server's connection, which the client can notice. A paused server keeps it
  // open and never answers, so only a time limit in the library can end that call.
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "killed");
    XvfbServer server({320, 240, 24, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    ScopedDisplayEnv env(server.name());
    OpenGrabber g("{}");
    ASSERT_EQ(g.rc, 0) << kavrix_last_error();
    kavrix_frame f{};
    ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
    if (stall) {
      server.pause();
    } else {
      server.kill_server();
    }
    // A stalled server holds the call for a few seconds at most.
    EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f),
              KAVRIX_E_SERVER_LOST);
    EXPECT_NE(std::strstr(kavrix_last_error(), "lost"), nullptr) << kavrix_last_error();
    // The loss is lasting: a plain grab and a wait, which could otherwise be answered without a
    // read, must report it as well.
    EXPECT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), KAVRIX_E_SERVER_LOST);
    EXPECT_EQ(kavrix_grabber_wait(g.handle, 0), KAVRIX_E_SERVER_LOST);
    // Resumed only after the checks, so that no late answer can make one of them succeed.
    if (stall) server.resume();
    EXPECT_EQ(kavrix_grabber_close(g.handle), 0);
    // The grabber was closed just above so that the result could be checked; clearing the handle
    // keeps the destructor from closing it again.
    g.handle = 0;
  }
}

TEST(GrabberServer, NoServerFailsTheOpen) {
  ScopedDisplayEnv env("");
  int32_t h = 0;
  // Relies on no X server running as :87. The message must quote the name that was tried, whereas
  // the open without a name gets a general text.
  EXPECT_EQ(kavrix_grabber_open("{\"x_display\":\":87\"}", &h), KAVRIX_E_NO_SERVER);
  EXPECT_NE(std::strstr(kavrix_last_error(), "\":87\""), nullptr) << kavrix_last_error();
  EXPECT_EQ(kavrix_grabber_open("{}", &h), KAVRIX_E_NO_SERVER);
  EXPECT_NE(std::strstr(kavrix_last_error(), "no X server answered"), nullptr);
  const char* json = nullptr;
  EXPECT_EQ(kavrix_windows("{}", &json), KAVRIX_E_NO_SERVER);
}

TEST(GrabberServer, TheDisplayNameChoosesTheServerAndItsScreen) {
  XvfbServer server({320, 240, 24, 2});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env("");  // no DISPLAY: only the name leads there
  // Only the second screen gets this picture, so a grabber that ended up on screen 0 would fail
  // the pixel check.
  kavrix_test::paint_root(server.name(), 1, [](int x, int y) { return known_pixel(x, y, 7); });
  struct NameCase {
    std::string options;
    int seed;
  };
  // The first name picks the screen by its suffix. In the second the display option says 1 against
  // the suffix .0, and the option has to win.
  const NameCase names[] = {{"{\"x_display\":\"" + server.name() + ".1\"}", 7},
                            {"{\"x_display\":\"" + server.name() + ".0\",\"display\":1}", 7}};
  for (const NameCase& c : names) {
    OpenGrabber g(c.options);
    ASSERT_EQ(g.rc, 0) << c.options << ": " << kavrix_last_error();
    kavrix_frame f{};
    ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_RGB, 0, &f), 0);
    std::string where;
    EXPECT_EQ(wrong_pixels(f, [&](int x, int y) { return known_pixel(x, y, c.seed); }, &where),
              0)
        << c.options << ": " << where;
  }
}

// ---------------------------------------------------------------------------
// Resources.

TEST(GrabberResources, GrabsAndOpenedAndClosedGrabbersLeaveNothingBehind) {
  XvfbServer server({320, 240, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  {
    OpenGrabber warm("{}");  // the library's once-per-process set-up
  }
  const kavrix_test::ProcessResources before = kavrix_test::take_process_resources();
  {
    OpenGrabber g("{}");
    ASSERT_EQ(g.rc, 0);
    // Segments are counted by the process that created them, so the server's own are left out.
    EXPECT_EQ(kavrix_test::shm_segments_created_by(getpid()), 1) << "one segment a grabber";
    kavrix_frame f{};
    // Alternates grabs that may reuse a frame with forced reads, through all three orders, so that
    // a leak on any of these paths would add up over the thousand rounds.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(kavrix_grabber_grab(g.handle, i % 3, i % 2 ? KAVRIX_GRAB_ALWAYS : 0, &f), 0);
    }
    EXPECT_EQ(kavrix_test::shm_segments_created_by(getpid()), 1);
  }
  for (int i = 0; i < 100; ++i) {
    // Alternates a small region with the whole screen, so that grabbers of different sizes are set
    // up and torn down in turn.
    OpenGrabber g(i % 2 ? "{\"region\":{\"x\":1,\"y\":2,\"w\":30,\"h\":40}}" : "{}");
    ASSERT_EQ(g.rc, 0) << kavrix_last_error();
    kavrix_frame f{};
    ASSERT_EQ(kavrix_grabber_grab(g.handle, KAVRIX_BGRA, 0, &f), 0);
  }
  // Grabbers open on a server that is killed.
  for (int round = 0; round < 3; ++round) {
    XvfbServer doomed({160, 120, 24, 1});
    ASSERT_TRUE(doomed.ok());
    // Declared after the server, so at the end of each round the grabbers are closed first. By
    // then their server is already dead, which is the case under test: closing must free the local
    // resources without its help.
    std::vector<std::unique_ptr<OpenGrabber>> open;
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<OpenGrabber>("{\"x_display\":\"" + doomed.name() + "\"}"));
      ASSERT_EQ(open.back()->rc, 0) << kavrix_last_error();
    }
    doomed.kill_server();
    kavrix_frame f{};
    for (auto& g : open) {
      EXPECT_EQ(kavrix_grabber_grab(g->handle, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f),
                KAVRIX_E_SERVER_LOST);
    }
  }
  // Taken after every grabber has been closed. Descriptors, threads and mappings are held against
  // the earlier reading, while the segments this process created must be down to zero.
  const kavrix_test::ProcessResources after = kavrix_test::settle_to(before);
  EXPECT_EQ(kavrix_test::new_fds(before, after), "");
  EXPECT_EQ(after.threads, before.threads) << after.thread_names;
  EXPECT_EQ(kavrix_test::shm_segments_created_by(getpid()), 0);
  EXPECT_EQ(after.shm_mappings, before.shm_mappings);
}

// ---------------------------------------------------------------------------
// The window list.

using WindowList = kavrix_test::PaintedScreenTest<400, 300>;

TEST_F(WindowList, ListsTheTopLevelWindowsWithTheirNamesFromTheBottomUp) {
  Client client(server_->name());
  ASSERT_NE(client.d, nullptr);
  Display* d = client.d;
  // A new window goes on top of its siblings, so the three start in the order a, b, c from the
  // bottom. b is never mapped and must be listed all the same.
  const Window a = client.window(10, 20, 100, 50);
  const Window b = client.window(30, 40, 60, 70, false);
  const Window c = client.window(50, 60, 80, 90);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The literal is split because the e would otherwise be read as another digit of the hex escape
  // before it. The title mixes multi-byte characters with double quotes, which the JSON has to
  // escape.
  const std::string title = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \"q\"";
  XChangeProperty(d, a, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // The property is four bytes long, without the terminator. The list must give it in UTF-8, where
  // the last letter takes two bytes.
  const char latin1[] = "caf\xe9";  // WM_NAME in Latin-1
  XChangeProperty(d, b, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(latin1), 4);
  // WM_CLASS holds two strings, the instance and then the class, each ended by a zero byte. sizeof
  // takes in both zeros: 4 + 1 + 5 + 1 = 11 bytes.
  const char wm_class[] = "inst\0Klass";
  XChangeProperty(d, a, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(wm_class), sizeof wm_class);
  // Xlib takes properties of format 32 as an array of long, even where a long has 64 bits, so an
  // int here would be read past its end.
  const long pid = 4242;
  XChangeProperty(d, c, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XRaiseWindow(d, a);  // a goes on top of c
  XSync(d, False);

  const char* json = nullptr;
  // Null options are accepted here and list the windows of the server named by DISPLAY.
  ASSERT_EQ(kavrix_windows(nullptr, &json), 0) << kavrix_last_error();
  rapidjson::Document doc;
  doc.Parse(json);
  ASSERT_TRUE(doc.IsObject() && doc["windows"].IsArray()) << json;
  std::vector<unsigned long> order;
  for (const auto& w : doc["windows"].GetArray()) {
    const unsigned long id = w["id"].GetUint64();
    order.push_back(id);
    // The id was added just before, so size() - 1 is this window's index: stacking has to count up
    // from 0 in the order of the list.
    EXPECT_EQ(w["stacking"].GetUint64(), order.size() - 1);
    if (id == a) {
      EXPECT_EQ(std::string(w["title"].GetString()), title);
      EXPECT_STREQ(w["class"].GetString(), "Klass");
      EXPECT_STREQ(w["instance"].GetString(), "inst");
      EXPECT_EQ(w["x"].GetInt(), 10);
      EXPECT_EQ(w["y"].GetInt(), 20);
      EXPECT_EQ(w["width"].GetInt(), 100);
      EXPECT_EQ(w["height"].GetInt(), 50);
      EXPECT_TRUE(w["mapped"].GetBool());
    } else if (id == b) {
      EXPECT_STREQ(w["title"].GetString(), "caf\xc3\xa9");
      EXPECT_FALSE(w["mapped"].GetBool());
    } else if (id == c) {
      EXPECT_EQ(w["pid"].GetInt64(), 4242);
      // A window that was given no title still has the member, as an empty string.
      EXPECT_STREQ(w["title"].GetString(), "");
    }
  }
  // A window that is not in the list gets the position order.size(). The assertions that follow
  // therefore prove that all three were listed, and so that each branch of the loop above ran,
  // before their order is compared.
  auto position = [&](unsigned long id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  ASSERT_LT(position(a), static_cast<long>(order.size()));
  ASSERT_LT(position(b), static_cast<long>(order.size()));
  ASSERT_LT(position(c), static_cast<long>(order.size()));
  EXPECT_LT(position(b), position(c));
  EXPECT_LT(position(c), position(a)) << "raised last, a is on top";
}

}  // namespace
