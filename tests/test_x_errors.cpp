// What the library does with X errors: refused grabs, several grabbing
// threads, a host with its own error handlers, and servers that die under
// held and fresh connections. The host must live on and nothing may be
// printed, so each scenario runs in a child process whose output is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include "frame_grabs.h"
#include "x11/frame_grab.h"
#include "kavrix.h"
#include "png_decode.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x11/x_connection.h"
#include "x_paint.h"
#include "host_x_errors.h"
#include "xvfb_server.h"

namespace {

using kavrix::FrameGrabber;
using kavrix::XConnection;
using kavrix::XConnectionPtr;
using kavrix_test::Box;
using kavrix_test::GrabbedPicture;
using kavrix_test::grab_once;
using kavrix_test::grab_packed;
using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

// ---------------------------------------------------------------------------
// Child processes

struct ChildResult {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

std::string read_text(const std::string& path) {
  const std::vector<uint8_t> bytes = kavrix_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs `body` in a forked child with stdout and stderr sent to files. The
// child exits 1 when a gtest check failed in it (its messages go to stdout),
// else 0.
ChildResult run_in_child(const std::function<void()>& body) {
  kavrix_test::TempDir dir;
  const std::string out_path = dir.file("stdout"), err_path = dir.file("stderr");
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ChildResult result;
  if (pid < 0) return result;
  int status = 0;
  if (!kavrix_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                               std::chrono::seconds(240), std::chrono::milliseconds(10))) {
    result.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

// The child lived to the end, every check in it passed and nothing reached
// stderr.
void expect_clean_child(const ChildResult& r) {
  EXPECT_FALSE(r.timed_out) << "child hung\n" << r.out;
  EXPECT_TRUE(r.exited) << "child ended by signal " << r.signal << "\n" << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err, "") << "the child printed to stderr";
}

// ---------------------------------------------------------------------------
// Pixels

std::vector<uint8_t> pattern(int w, int h, int64_t frame) {
  return kavrix_test::pattern_picture(w, h, frame);
}

// The painted screen (kavrix_test::known_pixel with `seed`) at x, y, as the
// grab delivers it: blue, green, red and a fourth byte that is not checked.
bool holds_painted(const std::vector<uint8_t>& buffer, int x, int y, int w, int h, int seed) {
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const kavrix_test::Rgb p = kavrix_test::known_pixel(x + col, y + row, seed);
      const uint8_t* got = &buffer[(static_cast<size_t>(row) * w + col) * 4];
      if (got[0] != p.b || got[1] != p.g || got[2] != p.r) return false;
    }
  }
  return true;
}

std::string paint(const XvfbServer& server, int seed) {
  return kavrix_test::paint_root(server.name(), 0, [seed](int x, int y) {
    return kavrix_test::known_pixel(x, y, seed);
  });
}

bool fallback_server_answers() {
  for (const char* name : {":99", ":0"}) {
    if (Display* d = XOpenDisplay(name)) {
      XCloseDisplay(d);
      return true;
    }
  }
  return false;
}

constexpr int kScreenW = 320;
constexpr int kScreenH = 240;

// Rectangles that reach outside a 320 x 240 root window.
const Box kOutside[] = {
    {300, 0, 100, 10},  {0, 230, 10, 20},  {-1, 0, 10, 10},       {0, -5, 10, 10},
    {320, 0, 1, 1},     {0, 240, 1, 1},    {40000, 0, 10, 10},    {-40000, 0, 10, 10},
    // Past the protocol's 16-bit fields: must not wrap onto the screen.
    {65546, 0, 10, 10}, {0, 65546, 10, 10}, {0, 0, 65536 + 16, 4}, {0, 0, 4, 65536 + 16},
    {-65536, 0, 65536 + 8, 4},  {0, -65536, 4, 65536 + 8},
};

// A window of the library's connection that is gone once the grabber for it
// has been made: every grab of it is refused by the server (BadDrawable).
struct GoneWindow {
  explicit GoneWindow(XConnection* conn, int w = 32, int h = 8) {
    Display* d = conn->display();
    const Window window = XCreateSimpleWindow(d, RootWindow(d, 0), 0, 0, static_cast<unsigned>(w),
                                              static_cast<unsigned>(h), 0, 0, 0);
    grabber = std::make_unique<FrameGrabber>(conn, window, kavrix::GrabRect{0, 0, w, h});
    XDestroyWindow(d, window);
    XSync(d, False);
  }
  std::unique_ptr<FrameGrabber> grabber;
};

bool holds_edge_picture(const std::vector<uint8_t>& got, const Box& b, int64_t frame, int seed) {
  return kavrix_test::picture_mismatches(got, b, kScreenW, kScreenH, frame, [seed](int x, int y) {
           return kavrix_test::known_pixel(x, y, seed);
         }) == 0;
}

// ---------------------------------------------------------------------------
// Refused grabs

TEST(RefusedGrab, GivesThePatternAndLeavesTheConnectionUsable) {
  const ChildResult r = run_in_child([] {
    XvfbServer server({kScreenW, kScreenH, 24, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(paint(server, 0), "");
    ScopedDisplayEnv env(server.name());
    XConnectionPtr conn = XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    const Window root = RootWindow(conn->display(), 0);

    // Rectangles that reach outside the screen: the part on it is read, the
    // rest is the pattern, and nothing off the screen is asked for.
    for (const Box& b : kOutside) {
      SCOPED_TRACE(std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.w) +
                   "x" + std::to_string(b.h));
      const GrabbedPicture g = grab_once(conn.get(), root, b, 3);
      const bool on_screen = b.x < kScreenW && b.y < kScreenH && int64_t{b.x} + b.w > 0 &&
                             int64_t{b.y} + b.h > 0;
      EXPECT_EQ(g.from_screen, on_screen);
      EXPECT_TRUE(holds_edge_picture(g.pixels, b, 3, 0));
      EXPECT_FALSE(conn->dead());
      EXPECT_EQ(conn->take_error(), 0);
    }

    // A grab that the server refuses: the pattern, and the next grab on the
    // same connection reads the screen.
    GoneWindow gone(conn.get());
    ASSERT_EQ(gone.grabber->path(), kavrix::GrabPath::shm);
    conn->take_error();
    for (int i = 0; i < 5; ++i) {
      const GrabbedPicture g = grab_packed(*gone.grabber, 32, 8, i);
      EXPECT_FALSE(g.from_screen);
      EXPECT_TRUE(g.pixels == pattern(32, 8, i));
      EXPECT_FALSE(conn->dead());
      // The server's refusal is what the connection records.
      EXPECT_EQ(conn->take_error(), BadDrawable);
      EXPECT_EQ(conn->take_error(), 0);

      const GrabbedPicture ok = grab_once(conn.get(), root, {304, 232, 16, 8}, 0);
      EXPECT_TRUE(ok.from_screen);
      EXPECT_FALSE(ok.has_alpha);
      EXPECT_TRUE(holds_painted(ok.pixels, 304, 232, 16, 8, 0));
      EXPECT_EQ(conn->take_error(), 0);
    }
    // Refused through both requests: shared memory is not to blame, and stays.
    EXPECT_EQ(gone.grabber->shm_status(), kavrix::ShmStatus::in_use);

    // Many refusals in a row leave nothing behind.
    for (int i = 0; i < 300; ++i) gone.grabber->grab(i);
    gone.grabber.reset();
    const GrabbedPicture whole = grab_once(conn.get(), root, {0, 0, kScreenW, kScreenH}, 0);
    EXPECT_TRUE(whole.from_screen);
    EXPECT_TRUE(holds_painted(whole.pixels, 0, 0, kScreenW, kScreenH, 0));
    conn.reset();

    // The same through the exported call: code 0 and a pattern file.
    kavrix_test::TempDir dir;
    const std::string path = dir.file("outside.png");
    for (const char* options : {R"({"region":{"x":330,"y":0,"w":10,"h":10}})",
                                R"({"region":{"x":0,"y":250,"w":10,"h":10}})"}) {
      SCOPED_TRACE(options);
      ASSERT_EQ(kavrix_screenshot(path.c_str(), options, nullptr), 0);
      const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
      ASSERT_TRUE(png.ok) << png.error;
      EXPECT_EQ(png.rgba[0], 0);   // red of the pattern at frame 0
      EXPECT_EQ(png.rgba[3], 255);
    }
  });
  expect_clean_child(r);
}

TEST(RefusedGrab, ThreadsOnTheirOwnConnectionsGetTheirOwnOutcomes) {
  const ChildResult r = run_in_child([] {
    XvfbServer server({kScreenW, kScreenH, 24, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(paint(server, 0), "");
    ScopedDisplayEnv env(server.name());

    constexpr int kThreads = 8;
    constexpr int kGrabs = 60;
    struct Tally {
      int opened = 0, right = 0, wrong = 0;
      std::string first_wrong;
    };
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &tallies] {
        Tally& tally = tallies[t];
        XConnectionPtr conn = XConnection::open_for_worker();
        if (!conn) return;
        tally.opened = 1;
        const Window root = RootWindow(conn->display(), 0);
        GoneWindow gone(conn.get());
        for (int i = 0; i < kGrabs; ++i) {
          // Thread 0 is always refused, thread 1 never; the others mix.
          const bool refuse = t == 0 || (t != 1 && (i + t) % 3 == 0);
          const Box b{8 * t, 3 * i, 32, 8};
          const GrabbedPicture g =
              refuse ? grab_packed(*gone.grabber, 32, 8, i) : grab_once(conn.get(), root, b, i);
          const int error = conn->take_error();
          const bool right =
              refuse ? (!g.from_screen && error == BadDrawable && g.pixels == pattern(32, 8, i))
                     : (g.from_screen && error == 0 && holds_painted(g.pixels, b.x, b.y, 32, 8, 0));
          if (right) {
            ++tally.right;
          } else if (tally.wrong++ == 0) {
            tally.first_wrong = "grab " + std::to_string(i) + (refuse ? " (refused)" : " (fine)") +
                                ": from_screen " + std::to_string(g.from_screen) + ", error " +
                                std::to_string(error);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      EXPECT_EQ(tallies[t].opened, 1);
      EXPECT_EQ(tallies[t].right, kGrabs) << tallies[t].first_wrong;
    }
  });
  expect_clean_child(r);
}

// ---------------------------------------------------------------------------
// A host with its own protocol error handler

using kavrix_test::g_host_errors;
using kavrix_test::g_host_errors_mutex;
using kavrix_test::host_error_handler;
using kavrix_test::HostError;

TEST(HostErrorHandler, KeepsGettingItsOwnErrorsButNeverTheLibrarys) {
  const ChildResult r = run_in_child([] {
    XvfbServer server({kScreenW, kScreenH, 24, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(paint(server, 0), "");
    ScopedDisplayEnv env(server.name());

    XSetErrorHandler(&host_error_handler);
    Display* host = XOpenDisplay(server.name().c_str());
    ASSERT_NE(host, nullptr);
    const Window host_root = DefaultRootWindow(host);

    // Library grabs, half of them refused, on a worker's own connection.
    std::atomic<bool> stop{false};
    std::atomic<int> library_refusals{0}, library_wrong{0};
    std::thread worker([&] {
      XConnectionPtr conn = XConnection::open_for_worker();
      if (!conn) {
        library_wrong = 1000;
        return;
      }
      const Window root = RootWindow(conn->display(), 0);
      GoneWindow gone(conn.get(), 64, 16);
      FrameGrabber fine(conn.get(), root, {0, 0, 64, 16});
      for (int i = 0; (i < 100 || !stop.load()) && i < 100000; ++i) {
        const bool refuse = i % 2 == 0;
        const kavrix::GrabView g = (refuse ? *gone.grabber : fine).grab(i);
        if (g.from_screen == refuse) ++library_wrong;
        if (refuse) ++library_refusals;
      }
    });

    // Meanwhile the host makes its own mistakes.
    constexpr int kHostRounds = 40;
    int host_images = 0;
    for (int i = 0; i < kHostRounds; ++i) {
      XImage* image = XGetImage(host, host_root, kScreenW - 5, 0, 10, 10, AllPlanes, ZPixmap);
      if (image) {
        ++host_images;
        XDestroyImage(image);
      }
      XMapWindow(host, 0x3fffff0);  // no such window
      XSync(host, False);
    }
    stop = true;
    worker.join();

    // And the exported call, with a refused grab, after the host's handler
    // was installed.
    kavrix_test::TempDir dir;
    ASSERT_EQ(kavrix_screenshot(dir.file("a.png").c_str(),
                                R"({"region":{"x":330,"y":0,"w":10,"h":10}})", nullptr),
              0);

    EXPECT_EQ(host_images, 0);
    EXPECT_EQ(library_wrong.load(), 0);
    EXPECT_GE(library_refusals.load(), 50);
    std::lock_guard<std::mutex> lock(g_host_errors_mutex);
    int bad_match = 0, bad_window = 0, foreign = 0;
    for (const HostError& e : g_host_errors) {
      if (e.display != host) {
        ++foreign;
      } else if (e.error_code == BadMatch && e.request_code == X_GetImage) {
        ++bad_match;
      } else if (e.error_code == BadWindow && e.request_code == X_MapWindow) {
        ++bad_window;
      }
    }
    EXPECT_EQ(foreign, 0) << "the host's handler saw errors of the library's connections";
    EXPECT_EQ(bad_match, kHostRounds);
    EXPECT_EQ(bad_window, kHostRounds);
    EXPECT_EQ(g_host_errors.size(), static_cast<size_t>(2 * kHostRounds));
    XCloseDisplay(host);
    XSetErrorHandler(nullptr);
  });
  expect_clean_child(r);
}

// ---------------------------------------------------------------------------
// Servers that die

TEST(LostServer, ScreenshotLoopLivesOnAndANewServerIsUsedLater) {
  const ChildResult r = run_in_child([] {
    const char* options = R"({"region":{"x":8,"y":4,"w":64,"h":48}})";
    kavrix_test::TempDir dir;
    const std::string path = dir.file("loop.png");
    int number = -1;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      XvfbServer server(XvfbConfig{kScreenW, kScreenH, 24, 1, number});
      ASSERT_TRUE(server.ok()) << server.error();
      number = server.number();
      ASSERT_EQ(paint(server, round), "");
      ScopedDisplayEnv env(server.name());

      // A fresh server on the display number serves the screenshots.
      ASSERT_EQ(kavrix_screenshot(path.c_str(), options, nullptr), 0);
      kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
      ASSERT_TRUE(png.ok) << png.error;
      ASSERT_EQ(png.width, 64u);
      const kavrix_test::Rgb first = kavrix_test::known_pixel(8, 4, round);
      EXPECT_EQ(png.rgba[0], first.r);
      EXPECT_EQ(png.rgba[1], first.g);
      EXPECT_EQ(png.rgba[2], first.b);
      EXPECT_EQ(png.rgba[3], 255);

      // Kill it while screenshots keep coming.
      std::atomic<int> shots{0};
      std::atomic<bool> killed{false};
      std::thread killer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (shots.load() < 2 + round && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        server.kill_server();
        killed = true;
      });
      int after_kill = 0, failures = 0;
      while (after_kill < 5) {
        const bool was_killed = killed.load();
        const char* report = nullptr;
        if (kavrix_screenshot(path.c_str(), options, &report) != 0) ++failures;
        ++shots;
        if (was_killed) {
          ++after_kill;
          png = kavrix_test::decode_png(path);
          ASSERT_TRUE(png.ok) << png.error;
          if (!fallback_server_answers()) {
            // Headless now: the pattern of frame 0.
            EXPECT_EQ(png.rgba[0], 0);
            EXPECT_EQ(png.rgba[1], 0);
            EXPECT_EQ(png.rgba[2], 0);
            EXPECT_EQ(png.rgba[4 * 5 + 2], 5);  // blue of column 5
          }
        }
      }
      killer.join();
      EXPECT_EQ(failures, 0);
      const char* report = nullptr;
      ASSERT_EQ(kavrix_probe(&report), 0);
      if (!fallback_server_answers()) {
        EXPECT_STREQ(report,
                     "{\"displays\":[{\"index\":0,\"width\":1920,\"height\":1080,"
                     "\"refresh_hz\":60}],\"capture_method\":\"x11\",\"can_audio\":true}");
      }
    }
  });
  expect_clean_child(r);
}

TEST(LostServer, HeldConnectionGoesQuietAndANewServerIsUsedLater) {
  const ChildResult r = run_in_child([] {
    XvfbServer server(XvfbConfig{kScreenW, kScreenH, 24, 1});
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(paint(server, 0), "");
    ScopedDisplayEnv env(server.name());

    XConnectionPtr conn = XConnection::open_for_worker();
    XConnectionPtr idle = XConnection::open_for_worker();  // never used after the kill
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(idle, nullptr);
    Display* display = conn->display();
    const Window root = RootWindow(display, 0);
    auto grabber = std::make_unique<FrameGrabber>(conn.get(), root, kavrix::GrabRect{5, 5, 40, 30});
    GrabbedPicture g = grab_packed(*grabber, 40, 30, 0);
    ASSERT_TRUE(g.from_screen);
    ASSERT_TRUE(holds_painted(g.pixels, 5, 5, 40, 30, 0));

    server.kill_server();

    // The first grab finds the connection lost.
    g = grab_packed(*grabber, 40, 30, 1);
    EXPECT_FALSE(g.from_screen);
    EXPECT_TRUE(g.pixels == pattern(40, 30, 1));
    EXPECT_TRUE(conn->dead());
    EXPECT_EQ(grabber->path(), kavrix::GrabPath::pattern);

    // Later grabs send nothing: far more than Xlib's request buffer holds;
    // nor does the grabber's end (no detach on a lost connection).
    const unsigned long next_request = NextRequest(display);
    int wrong = 0;
    for (int64_t frame = 2; frame < 2000; ++frame) {
      g = grab_packed(*grabber, 40, 30, frame);
      if (g.from_screen || g.pixels != pattern(40, 30, frame)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    grabber.reset();
    EXPECT_EQ(NextRequest(display), next_request);

    // Closing both, the dead one and the one that has not noticed yet,
    // returns quietly.
    conn.reset();
    idle.reset();

    XvfbServer again({kScreenW, kScreenH, 24, 1, server.number()});
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_EQ(paint(again, 5), "");
    conn = XConnection::open_for_worker();
    ASSERT_NE(conn, nullptr);
    g = grab_once(conn.get(), RootWindow(conn->display(), 0), {5, 5, 40, 30}, 0);
    ASSERT_TRUE(g.from_screen);
    EXPECT_TRUE(holds_painted(g.pixels, 5, 5, 40, 30, 5));
  });
  expect_clean_child(r);
}

// ---------------------------------------------------------------------------
// A server that dies during the handshake: it answers the connection set-up
// with a valid one-screen setup and hangs up before answering anything else,
// so that Xlib loses the connection inside XOpenDisplay.

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Connection setup reply, little-endian: one 64 x 48 TrueColor screen.
std::vector<uint8_t> setup_reply() {
  std::vector<uint8_t> b;
  put32(b, 1);         // release
  put32(b, 0x200000);  // resource id base
  put32(b, 0x1fffff);  // resource id mask
  put32(b, 0);         // motion buffer
  put16(b, 4);         // vendor length
  put16(b, 65535);     // maximum request length
  for (uint8_t v : {1, 1, 0, 0, 32, 32, 8, 255}) b.push_back(v);  // roots, formats, ...
  put32(b, 0);
  for (char c : {'f', 'a', 'k', 'e'}) b.push_back(static_cast<uint8_t>(c));
  for (uint8_t v : {24, 32, 32, 0, 0, 0, 0, 0}) b.push_back(v);  // pixmap format
  put32(b, 0x100);  // root window
  put32(b, 0x20);   // colormap
  put32(b, 0xffffff);
  put32(b, 0);
  put32(b, 0);
  for (uint16_t v : {64, 48, 20, 15, 1, 1}) put16(b, v);
  put32(b, 0x21);                                   // root visual
  for (uint8_t v : {0, 0, 24, 1}) b.push_back(v);  // backing, save unders, depth, depths
  for (uint8_t v : {24, 0}) b.push_back(v);
  put16(b, 1);  // one visual
  put32(b, 0);
  put32(b, 0x21);
  for (uint8_t v : {4, 8}) b.push_back(v);  // TrueColor, 8 bits per RGB
  put16(b, 256);
  put32(b, 0xff0000);
  put32(b, 0x00ff00);
  put32(b, 0x0000ff);
  put32(b, 0);
  std::vector<uint8_t> out = {1, 0};
  put16(out, 11);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(b.size() / 4));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool read_exactly(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class HandshakeThenHangUp {
 public:
  HandshakeThenHangUp() {
    for (int n = 7200; n < 7300 && number_ < 0; ++n) {
      struct stat st;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (stat(path.c_str(), &st) == 0 ||
          stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0) {
        continue;
      }
      listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      mkdir("/tmp/.X11-unix", 01777);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 16) == 0) {
        number_ = n;
        path_ = path;
      } else {
        close(listener_);
        listener_ = -1;
      }
    }
    if (number_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeThenHangUp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool ok() const { return number_ >= 0; }
  std::string name() const { return ":" + std::to_string(number_); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve() {
    const std::vector<uint8_t> reply = setup_reply();
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      uint8_t head[12];
      if (read_exactly(client, head, sizeof head)) {
        const size_t name_len = head[6] | (head[7] << 8), data_len = head[8] | (head[9] << 8);
        std::vector<uint8_t> auth(((name_len + 3) & ~size_t{3}) + ((data_len + 3) & ~size_t{3}));
        if (auth.empty() || read_exactly(client, auth.data(), auth.size())) {
          if (write(client, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) {
            ++handshakes_;
          }
        }
      }
      close(client);  // before any request is answered
    }
  }

  int listener_ = -1;
  int number_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

TEST(LostServer, ConnectionLostDuringTheHandshakeCountsAsNoServer) {
  const ChildResult r = run_in_child([] {
    HandshakeThenHangUp fake;
    ASSERT_TRUE(fake.ok()) << "no free display number for the fake server";
    XvfbServer real({kScreenW, kScreenH, 24, 1});
    ASSERT_TRUE(real.ok()) << real.error();
    ASSERT_EQ(paint(real, 0), "");

    {
      ScopedDisplayEnv env(fake.name());
      for (int i = 0; i < 5; ++i) {
        XConnectionPtr conn = XConnection::open_for_worker();
        // The chain goes on past the fake server; whatever it found is not it.
        if (conn) {
          EXPECT_STRNE(DisplayString(conn->display()), fake.name().c_str());
        }
      }
      EXPECT_EQ(kavrix_screenshot("/dev/null", nullptr, nullptr), 0);
      const char* report = nullptr;
      EXPECT_EQ(kavrix_probe(&report), 0);
      EXPECT_GE(fake.handshakes(), 5);
    }

    // Nothing was left locked: real connections open and grab, on this
    // thread and on another.
    ScopedDisplayEnv env(real.name());
    auto grab_real = [] {
      XConnectionPtr conn = XConnection::open_for_worker();
      if (!conn) return false;
      const GrabbedPicture g = grab_once(conn.get(), RootWindow(conn->display(), 0), {0, 0, 16, 16}, 0);
      return g.from_screen && holds_painted(g.pixels, 0, 0, 16, 16, 0);
    };
    EXPECT_TRUE(grab_real());
    bool other = false;
    std::thread([&] { other = grab_real(); }).join();
    EXPECT_TRUE(other);
    Display* host = XOpenDisplay(real.name().c_str());
    EXPECT_NE(host, nullptr);
    if (host) XCloseDisplay(host);
  });
  expect_clean_child(r);
}

// ---------------------------------------------------------------------------
// A host connection that dies still goes to the host's I/O handling. These
// run in a fresh process (threadsafe death tests re-execute the program), so
// that the host's handler is in place before the library's first connection.

int host_io_handler(Display*) { _exit(42); }

// Exit codes below 40 name the step that went wrong.
void lose_host_and_library_connections(bool install_host_handler) {
  XvfbServer server({kScreenW, kScreenH, 24, 1});
  if (!server.ok()) _exit(10);
  setenv("DISPLAY", server.name().c_str(), 1);
  if (install_host_handler) XSetIOErrorHandler(&host_io_handler);
  Display* host = XOpenDisplay(server.name().c_str());
  if (!host) _exit(11);

  // The library's first connections come after the host's handler.
  if (kavrix_screenshot("/dev/null", nullptr, nullptr) != 0) _exit(12);
  XConnectionPtr conn = XConnection::open_for_worker();
  if (!conn) _exit(13);
  auto grabber =
      std::make_unique<FrameGrabber>(conn.get(), RootWindow(conn->display(), 0), kavrix::GrabRect{0, 0, 16, 16});
  if (!grabber->grab(0).from_screen) _exit(14);

  server.kill_server();

  // The library's own connection is lost quietly.
  if (grabber->grab(1).from_screen) _exit(15);
  if (!conn->dead()) _exit(16);
  grabber.reset();
  conn.reset();
  if (kavrix_screenshot("/dev/null", nullptr, nullptr) != 0) _exit(17);

  // The host's connection is lost: its handler decides.
  XSync(host, False);
  _exit(30);
}

TEST(HostIoHandler, HostConnectionLossReachesTheHostsHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lose_host_and_library_connections(true), ::testing::ExitedWithCode(42), "^$");
}

TEST(HostIoHandler, HostConnectionLossReachesXlibsDefaultHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Xlib's own handler reports the loss (its wording depends on errno) and
  // exits with 1.
  EXPECT_EXIT(lose_host_and_library_connections(false), ::testing::ExitedWithCode(1),
              "X connection to .* broken|fatal IO error");
}

}  // namespace
