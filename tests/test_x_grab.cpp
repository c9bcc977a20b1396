// The frame grabber on real servers: painted pixels come back through shared
// memory and through the core request at depths 15, 16, 24 and 30, for
// rectangles on, across and off the screen's edge; alpha where the window
// has it; the fallbacks where shared memory cannot serve; and what a segment
// leaves behind when its process is killed.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "frame_grabs.h"
#include "kavrix.h"
#include "media_probe.h"
#include "process_resources.h"
#include "recording_jobs.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11/frame_grab.h"
#include "x11/x_connection.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix::FrameGrabber;
using kavrix::GrabPath;
using kavrix::ShmStatus;
using kavrix::XConnection;
using kavrix::XConnectionPtr;
using kavrix_test::Box;
using kavrix_test::GrabbedPicture;
using kavrix_test::grab_packed;
using kavrix_test::PixelFn;
using kavrix_test::Rgb;
using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

constexpr int kW = 160;
constexpr int kH = 120;

struct DepthCase {
  int depth;
  int bits[3];  // red, green, blue channel widths of the screen's visual
};

const DepthCase kDepths[] = {
    {15, {5, 5, 5}}, {16, {5, 6, 5}}, {24, {8, 8, 8}}, {30, {10, 10, 10}}};

const DepthCase kDepth24 = {24, {8, 8, 8}};

// The picture painted at a depth, as the screen holds it: known_pixel, with
// (123, 195, 15) in the top left 8 x 8 pixels (a colour that reading 10-bit
// channels as bytes turns into (220, 60, 60)).
PixelFn painted_at(const DepthCase& d, int seed) {
  return [d, seed](int x, int y) {
    const Rgb p = x < 8 && y < 8 ? Rgb{123, 195, 15} : kavrix_test::known_pixel(x, y, seed);
    return kavrix_test::stored_colour(p, d.bits[0], d.bits[1], d.bits[2]);
  };
}

std::string describe(const Box& b) {
  return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.w) + "x" +
         std::to_string(b.h);
}

bool on_screen(const Box& b) {
  return b.x < kW && b.y < kH && int64_t{b.x} + b.w > 0 && int64_t{b.y} + b.h > 0;
}

int64_t mismatches(const GrabbedPicture& g, const Box& b, int64_t frame, const PixelFn& painted,
                   std::string* first) {
  return kavrix_test::picture_mismatches(g.pixels, b, kW, kH, frame, painted, first);
}

XvfbConfig config_for(int depth, bool shm) {
  XvfbConfig config{kW, kH, depth, 1};
  if (!shm) config.extra_args = {"-extension", "MIT-SHM"};
  return config;
}

// Polls until `pid` owns no shared-memory segment; gives the last count.
int segments_after_settling(pid_t pid) {
  int n = -1;
  kavrix_test::wait_until([&] { return (n = kavrix_test::shm_segments_created_by(pid)) == 0; },
                          std::chrono::seconds(10));
  return n;
}

// Another client detaches `segment`, and the server forgets it.
bool detach_from_another_client(const std::string& display, XID segment) {
  Display* other = XOpenDisplay(display.c_str());
  if (!other) return false;
  XShmSegmentInfo info{};
  info.shmseg = segment;
  XShmDetach(other, &info);
  XSync(other, False);
  XCloseDisplay(other);
  return true;
}

// ---------------------------------------------------------------------------
// Pixels through both paths

const Box kBoxes[] = {
    {0, 0, kW, kH},                // the whole screen
    {17, 9, 50, 30},               // inside
    {140, 100, 40, 40},            // across the right and bottom edges
    {-5, -7, 30, 20},              // across the left and top edges
    {-10, -10, kW + 20, kH + 20},  // around the screen
    {kW, 0, 10, 10},               // off the screen
};

TEST(GrabPaths, PaintedPixelsComeBackThroughSharedMemoryAndTheCoreRequest) {
  for (const DepthCase& d : kDepths) {
    for (const bool shm : {true, false}) {
      SCOPED_TRACE("depth " + std::to_string(d.depth) + (shm ? ", MIT-SHM" : ", no MIT-SHM"));
      XvfbServer server(config_for(d.depth, shm));
      ASSERT_TRUE(server.ok()) << server.error();
      ScopedDisplayEnv env(server.name());
      XConnectionPtr conn = XConnection::open_for_worker();
      ASSERT_NE(conn, nullptr);
      const Window root = RootWindow(conn->display(), 0);
      ASSERT_EQ(DefaultDepth(conn->display(), 0), d.depth);

      for (const Box& b : kBoxes) {
        SCOPED_TRACE(describe(b));
        ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(d, 0)), "");
        FrameGrabber grabber(conn.get(), root, {b.x, b.y, b.w, b.h});
        const bool visible = on_screen(b);
        EXPECT_EQ(grabber.path(),
                  !visible ? GrabPath::pattern : shm ? GrabPath::shm : GrabPath::core);
        EXPECT_EQ(grabber.shm_status(),
                  !visible ? ShmStatus::not_tried : shm ? ShmStatus::in_use : ShmStatus::no_extension);
        // Two grabs with the screen repainted between them: the second shows
        // the new picture through the same segment.
        for (const int seed : {0, 1}) {
          if (seed == 1) {
            ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(d, 1)), "");
          }
          const int64_t frame = 4 + seed;
          const GrabbedPicture g = grab_packed(grabber, b.w, b.h, frame);
          ASSERT_TRUE(g.ok);
          EXPECT_EQ(g.from_screen, visible);
          EXPECT_FALSE(g.has_alpha);
          std::string first;
          EXPECT_EQ(mismatches(g, b, frame, painted_at(d, seed), &first), 0) << first;
        }
      }
      EXPECT_EQ(conn->take_error(), 0);
      EXPECT_FALSE(conn->dead());
    }
  }
}

// Reading in bands: only where the picture is the segment as the server
// writes it (shared memory, 32-bit pixels, the whole rectangle on the
// screen). The bands come in order, each said as soon as it is in, and the
// picture holds the painted pixels; a segment the server has forgotten
// gives false, and the plain grab then reads through the core request.
TEST(GrabPaths, BandsOfRowsComeInOrderWhereThePictureIsTheSegment) {
  struct Case {
    const char* name;
    int depth;
    bool shm;
    Box box;
    bool in_bands;
  };
  const Case cases[] = {
      {"whole screen", 24, true, {0, 0, kW, kH}, true},
      {"inside", 24, true, {17, 9, 50, 30}, true},
      {"across the edge", 24, true, {140, 100, 40, 40}, false},
      {"pixels converted (depth 16)", 16, true, {0, 0, kW, kH}, false},
      {"no MIT-SHM", 24, false, {0, 0, kW, kH}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DepthCase& d = c.depth == 16 ? kDepths[1] : kDepth24;
    XvfbServer server(config_for(c.depth, c.shm));
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(d, 0)), "");
    ScopedDisplayEnv env(server.name());
    XConnectionPtr conn = XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    FrameGrabber grabber(conn.get(), RootWindow(conn->display(), 0),
                         {c.box.x, c.box.y, c.box.w, c.box.h});
    EXPECT_EQ(grabber.grabs_in_bands(), c.in_bands);
    std::vector<int> said;
    const bool read = grabber.grab_in_bands(4, [&](int rows) { said.push_back(rows); });
    EXPECT_EQ(read, c.in_bands);
    if (!c.in_bands) {
      EXPECT_TRUE(said.empty());
      EXPECT_EQ(grabber.banded_view().pixels, nullptr);
      continue;
    }
    const int h = c.box.h;
    EXPECT_EQ(said, (std::vector<int>{h / 4, h / 2, h * 3 / 4, h}));
    const kavrix::GrabView view = grabber.banded_view();
    ASSERT_NE(view.pixels, nullptr);
    EXPECT_TRUE(view.from_screen);
    std::vector<uint8_t> packed(static_cast<size_t>(c.box.w) * h * 4);
    for (int r = 0; r < h; ++r) {
      std::memcpy(&packed[static_cast<size_t>(r) * c.box.w * 4], view.pixels + int64_t{r} * view.stride,
                  static_cast<size_t>(c.box.w) * 4);
    }
    std::string first;
    EXPECT_EQ(kavrix_test::picture_mismatches(packed, c.box, kW, kH, 0, painted_at(d, 0), &first),
              0)
        << first;

    // The server forgets the segment.
    ASSERT_TRUE(detach_from_another_client(server.name(), grabber.shm_xid()));
    said.clear();
    EXPECT_FALSE(grabber.grab_in_bands(4, [&](int rows) { said.push_back(rows); }));
    EXPECT_TRUE(said.empty());
    const GrabbedPicture g = grab_packed(grabber, c.box.w, h, 1);
    EXPECT_TRUE(g.from_screen);
    EXPECT_EQ(mismatches(g, c.box, 1, painted_at(d, 0), &first), 0) << first;
    EXPECT_EQ(grabber.path(), GrabPath::core);
    EXPECT_FALSE(grabber.grabs_in_bands());
    conn->take_error();
  }
}

TEST(GrabPaths, IndexedColourScreenGivesThePattern) {
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "no MIT-SHM");
    XvfbServer server(config_for(8, shm));
    ASSERT_TRUE(server.ok()) << server.error();
    ScopedDisplayEnv env(server.name());
    XConnectionPtr conn = XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    FrameGrabber grabber(conn.get(), RootWindow(conn->display(), 0), {10, 10, 40, 30});
    EXPECT_EQ(grabber.path(), GrabPath::pattern);
    EXPECT_EQ(grabber.shm_status(), ShmStatus::not_tried);
    const GrabbedPicture g = grab_packed(grabber, 40, 30, 7);
    EXPECT_FALSE(g.from_screen);
    EXPECT_TRUE(g.pixels == kavrix_test::pattern_picture(40, 30, 7));
  }
}

// A window of depth 32 keeps the fourth byte as the server holds it: alpha.
TEST(GrabPaths, DepthThirtyTwoWindowKeepsItsAlpha) {
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "no MIT-SHM");
    XvfbServer server(config_for(24, shm));
    ASSERT_TRUE(server.ok()) << server.error();
    ScopedDisplayEnv env(server.name());
    XConnectionPtr conn = XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    Display* d = conn->display();
    XVisualInfo info;
    ASSERT_TRUE(XMatchVisualInfo(d, 0, 32, TrueColor, &info)) << "no depth-32 visual";
    XSetWindowAttributes attrs{};
    attrs.colormap = XCreateColormap(d, RootWindow(d, 0), info.visual, AllocNone);
    const Window window = XCreateWindow(d, RootWindow(d, 0), 0, 0, 48, 32, 0, 32, InputOutput,
                                        info.visual, CWColormap | CWBorderPixel | CWBackPixel,
                                        &attrs);
    XMapWindow(d, window);
    XSync(d, False);
    auto alpha_of = [](int x, int y) { return static_cast<uint8_t>(x * 5 + y * 3); };
    XImage* image = XCreateImage(d, info.visual, 32, ZPixmap, 0, nullptr, 48, 32, 32, 0);
    ASSERT_NE(image, nullptr);
    image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * 32));
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 48; ++x) {
        const Rgb p = kavrix_test::known_pixel(x, y);
        XPutPixel(image, x, y,
                  static_cast<unsigned long>(alpha_of(x, y)) << 24 |
                      kavrix_test::pixel_value(info.red_mask, info.green_mask, info.blue_mask, p));
      }
    }
    GC gc = XCreateGC(d, window, 0, nullptr);
    XPutImage(d, window, gc, image, 0, 0, 0, 0, 48, 32);
    XFreeGC(d, gc);
    XDestroyImage(image);
    XSync(d, False);

    FrameGrabber grabber(conn.get(), window, {4, 2, 40, 28});
    EXPECT_EQ(grabber.path(), shm ? GrabPath::shm : GrabPath::core);
    const GrabbedPicture g = grab_packed(grabber, 40, 28, 0);
    EXPECT_TRUE(g.from_screen);
    EXPECT_TRUE(g.has_alpha);
    int64_t wrong = 0;
    for (int y = 0; y < 28; ++y) {
      for (int x = 0; x < 40; ++x) {
        const Rgb p = kavrix_test::known_pixel(x + 4, y + 2);
        const uint8_t* px = &g.pixels[(static_cast<size_t>(y) * 40 + x) * 4];
        wrong += px[0] != p.b || px[1] != p.g || px[2] != p.r || px[3] != alpha_of(x + 4, y + 2);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Recordings read through the same grabber: converted screens and the core
// request give the painted colours (lossy video: loose bounds).
TEST(GrabPaths, RecordingsThroughEveryPathHoldThePaintedColours) {
  const struct {
    int depth;
    bool shm;
  } cases[] = {{24, true}, {24, false}, {16, true}, {30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.shm ? ", MIT-SHM" : ", no MIT-SHM"));
    XvfbServer server(config_for(c.depth, c.shm));
    ASSERT_TRUE(server.ok()) << server.error();
    // Red left of column 40, blue from there on.
    ASSERT_EQ(kavrix_test::paint_root(server.name(), 0,
                                      [](int x, int) {
                                        return x < 40 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
                                      }),
              "");
    ScopedDisplayEnv env(server.name());
    kavrix_test::TempDir dir;
    const std::string path = dir.file("paths.mkv");
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), R"({"fps":30,"region":{"x":8,"y":8,"w":64,"h":48}})",
                           &job),
              0);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
    const auto pictures = kavrix_test::decode_video(path, 3);
    ASSERT_EQ(pictures.size(), 3u);
    for (const auto& p : pictures) {
      EXPECT_GT(p.r(12, 24), 200);
      EXPECT_LT(p.b(12, 24), 60);
      EXPECT_GT(p.b(52, 24), 200);
      EXPECT_LT(p.r(52, 24), 60);
    }
  }
}

// ---------------------------------------------------------------------------
// Where shared memory cannot serve

int g_host_errors = 0;
int count_host_error(Display*, XErrorEvent*) {
  ++g_host_errors;
  return 0;
}

// The host's own error handler for the test's length.
class HostErrorCount {
 public:
  HostErrorCount() : previous_(XSetErrorHandler(&count_host_error)) { g_host_errors = 0; }
  ~HostErrorCount() { XSetErrorHandler(previous_); }
  int errors() const { return g_host_errors; }

 private:
  XErrorHandler previous_;
};

bool can_unshare_ipc() {
  const pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWIPC) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The rectangle the fallback tests grab, and a check of its pixels.
const Box kInside = {17, 9, 50, 30};

int64_t inside_mismatches(FrameGrabber& grabber, int64_t frame, int seed = 0) {
  const GrabbedPicture g = grab_packed(grabber, kInside.w, kInside.h, frame);
  if (!g.from_screen) return -1;
  std::string first;
  return mismatches(g, kInside, frame, painted_at(kDepth24, seed), &first);
}

// A server in an IPC namespace of its own cannot see the segment and
// refuses to attach it (BadAccess), as in some containers.
TEST(ShmFallback, AttachRefusedByTheServerGivesTheCoreRequest) {
  if (!can_unshare_ipc()) GTEST_SKIP() << "no IPC namespaces here";
  XvfbConfig config{kW, kH, 24, 1};
  config.launcher = {"unshare", "--ipc"};
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(kDepth24, 0)), "");
  ScopedDisplayEnv env(server.name());
  HostErrorCount host;
  XConnectionPtr conn = XConnection::open_for_worker();
  ASSERT_NE(conn, nullptr);
  FrameGrabber grabber(conn.get(), RootWindow(conn->display(), 0),
                       {kInside.x, kInside.y, kInside.w, kInside.h});
  EXPECT_EQ(grabber.shm_status(), ShmStatus::refused);
  EXPECT_EQ(grabber.path(), GrabPath::core);
  // The refused segment is gone at once.
  EXPECT_EQ(kavrix_test::shm_segments_created_by(getpid()), 0);
  EXPECT_EQ(inside_mismatches(grabber, 0), 0);
  EXPECT_EQ(host.errors(), 0) << "the host's handler saw the library's errors";
  EXPECT_FALSE(conn->dead());

  // A screenshot and a recording through the same server read the screen.
  kavrix_test::TempDir dir;
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir.file("a.png").c_str(), R"({"region":{"w":16,"h":16}})", &report),
            0);
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir.file("a.mkv").c_str(), R"({"fps":30,"region":{"w":32,"h":32}})", &job),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  EXPECT_TRUE(kavrix::g_jobs[job - 1].grabbed_screen.load());
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  EXPECT_EQ(host.errors(), 0);
}

// shmget refuses a segment larger than the namespace's limit. Runs in a
// process of its own, which takes an IPC namespace whose limit it lowers;
// exit codes from 10 up name the step that went wrong.
int grab_with_a_small_segment_limit() {
  if (unshare(CLONE_NEWIPC) != 0) return 10;
  FILE* limit = std::fopen("/proc/sys/kernel/shmmax", "w");
  if (!limit) return 11;
  const bool written = std::fprintf(limit, "4096\n") > 0;
  if (std::fclose(limit) != 0 || !written) return 11;
  XvfbServer server({kW, kH, 24, 1});  // in the same namespace
  if (!server.ok()) return 12;
  if (kavrix_test::paint_root(server.name(), 0, painted_at(kDepth24, 0)) != "") return 13;
  ScopedDisplayEnv env(server.name());
  XConnectionPtr conn = XConnection::open_for_worker();
  if (!conn) return 14;
  const Window root = RootWindow(conn->display(), 0);
  {
    // 16 x 16 pixels fit under the limit: the server could attach.
    FrameGrabber small(conn.get(), root, {0, 0, 16, 16});
    if (small.path() != GrabPath::shm) return 15;
  }
  FrameGrabber grabber(conn.get(), root, {kInside.x, kInside.y, kInside.w, kInside.h});
  if (grabber.shm_status() != ShmStatus::no_segment) return 16;
  if (grabber.path() != GrabPath::core) return 17;
  if (inside_mismatches(grabber, 0) != 0) return 18;
  if (kavrix_test::shm_segments_created_by(getpid()) != 0) return 19;
  return 0;
}

TEST(ShmFallback, ShmgetFailureGivesTheCoreRequest) {
  if (!can_unshare_ipc()) GTEST_SKIP() << "no IPC namespaces here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(grab_with_a_small_segment_limit()), ::testing::ExitedWithCode(0), "");
}

// A display reached over TCP may be on another machine: no shared memory.
TEST(ShmFallback, TcpConnectionGivesTheCoreRequest) {
  XvfbConfig config{kW, kH, 24, 1};
  config.extra_args = {"-listen", "tcp"};
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(kDepth24, 0)), "");
  ScopedDisplayEnv env("127.0.0.1:" + std::to_string(server.number()));
  XConnectionPtr conn = XConnection::open_for_worker();
  ASSERT_NE(conn, nullptr);
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  ASSERT_EQ(getsockname(conn->socket_fd(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ASSERT_NE(addr.ss_family, AF_UNIX) << "the connection took the Unix socket";
  FrameGrabber grabber(conn.get(), RootWindow(conn->display(), 0),
                       {kInside.x, kInside.y, kInside.w, kInside.h});
  EXPECT_EQ(grabber.shm_status(), ShmStatus::not_local);
  EXPECT_EQ(grabber.path(), GrabPath::core);
  EXPECT_EQ(inside_mismatches(grabber, 0), 0);
}

// The server forgets the segment while the grabber uses it (another client
// detaches it): the next grab is read through the core request, not the
// pattern, and so is every later one.
TEST(ShmFallback, SegmentRefusedLaterMovesToTheCoreRequest) {
  XvfbServer server({kW, kH, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(kDepth24, 0)), "");
  ScopedDisplayEnv env(server.name());
  XConnectionPtr conn = XConnection::open_for_worker();
  ASSERT_NE(conn, nullptr);
  FrameGrabber grabber(conn.get(), RootWindow(conn->display(), 0),
                       {kInside.x, kInside.y, kInside.w, kInside.h});
  ASSERT_EQ(grabber.path(), GrabPath::shm);
  ASSERT_EQ(inside_mismatches(grabber, 0), 0);

  ASSERT_TRUE(detach_from_another_client(server.name(), grabber.shm_xid()));

  EXPECT_EQ(inside_mismatches(grabber, 1), 0);
  EXPECT_NE(conn->take_error(), 0);  // the refusal
  EXPECT_EQ(grabber.path(), GrabPath::core);
  EXPECT_EQ(grabber.shm_status(), ShmStatus::dropped);
  EXPECT_EQ(segments_after_settling(getpid()), 0) << "the dropped segment stays";
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0, painted_at(kDepth24, 1)), "");
  EXPECT_EQ(inside_mismatches(grabber, 2, 1), 0);
  conn->take_error();  // the detach of the segment that the server had forgotten
  EXPECT_EQ(inside_mismatches(grabber, 3, 1), 0);
  EXPECT_EQ(conn->take_error(), 0);
}

// ---------------------------------------------------------------------------
// Segments

// A process killed while its grabber holds a segment leaves none behind.
TEST(ShmSegments, KilledProcessLeavesNone) {
  XvfbServer server({kW, kH, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    XConnectionPtr conn = XConnection::open_for_worker();
    char state = 'n';
    std::unique_ptr<FrameGrabber> grabber;
    if (conn) {
      grabber = std::make_unique<FrameGrabber>(conn.get(), RootWindow(conn->display(), 0),
                                               kavrix::GrabRect{0, 0, kW, kH});
      if (grabber->path() == GrabPath::shm && grabber->grab(0).from_screen) state = 'y';
    }
    if (write(ready[1], &state, 1) != 1) _exit(2);
    for (;;) pause();
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  char state = 0;
  EXPECT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  EXPECT_EQ(state, 'y') << "the child did not grab through shared memory";
  EXPECT_EQ(kavrix_test::shm_segments_created_by(pid), 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(segments_after_settling(pid), 0);
}

}  // namespace
