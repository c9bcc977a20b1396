// One window captured on Xvfb: through Composite (covered parts still
// seen), or from its area of the screen where the server lacks it; and a
// recording of a window that is moved, covered, resized and closed, with
// the host's own X error handler watching.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "host_x_errors.h"
#include "kavrix.h"
#include "media_probe.h"
#include "png_decode.h"
#include "recording_jobs.h"
#include "temp_dir.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

constexpr unsigned long kRoot = 0x404040;
constexpr unsigned long kWindow = 0xD02090;  // magenta
constexpr unsigned long kChild = 0x20D020;   // green
constexpr unsigned long kCover = 0xE0E020;   // yellow

// The test's own client: a 200 x 150 window at (50, 60) with a 50 x 40
// child at (20, 30), both painted by the server from their backgrounds.
struct Scene {
  Display* d = nullptr;
  Window window = 0, child = 0, cover = 0;

  explicit Scene(const std::string& name) {
    d = XOpenDisplay(name.c_str());
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, kRoot);
    XClearWindow(d, root);
    window = XCreateSimpleWindow(d, root, 50, 60, 200, 150, 0, 0, kWindow);
    child = XCreateSimpleWindow(d, window, 20, 30, 50, 40, 0, 0, kChild);
    XMapWindow(d, child);
    XMapWindow(d, window);
    XSync(d, False);
  }
  ~Scene() {
    if (d) XCloseDisplay(d);
  }
  // A window over part of ours.
  void cover_with(int x, int y, int w, int h) {
    cover = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 0, kCover);
    XMapRaised(d, cover);
    XSync(d, False);
  }
  std::string id() const { return std::to_string(window); }
};

struct Px {
  int x, y;
  unsigned long colour;
};

void expect_png(const std::string& path, int w, int h, const std::vector<Px>& pixels) {
  const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
  ASSERT_TRUE(png.ok) << png.error;
  ASSERT_EQ(png.width, static_cast<uint32_t>(w));
  ASSERT_EQ(png.height, static_cast<uint32_t>(h));
  for (const Px& p : pixels) {
    const uint8_t* got = &png.rgba[(static_cast<size_t>(p.y) * w + p.x) * 4];
    const unsigned long rgb = static_cast<unsigned long>(got[0]) << 16 | got[1] << 8 | got[2];
    char want[16], have[16];
    std::snprintf(want, sizeof want, "%06lx", p.colour);
    std::snprintf(have, sizeof have, "%06lx", rgb);
    EXPECT_STREQ(have, want) << "at " << p.x << ", " << p.y;
  }
}

std::string report_of(const std::string& path, const std::string& options) {
  const char* report = nullptr;
  EXPECT_EQ(kavrix_screenshot(path.c_str(), options.c_str(), &report), 0) << kavrix_last_error();
  return report ? report : "";
}

class WindowShots : public ::testing::Test {
 protected:
  void start(const XvfbConfig& config) {
    server_ = std::make_unique<XvfbServer>(config);
    ASSERT_TRUE(server_->ok()) << server_->error();
    scene_ = std::make_unique<Scene>(server_->name());
    ASSERT_NE(scene_->d, nullptr);
    env_ = std::make_unique<ScopedDisplayEnv>(server_->name());
  }
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Scene> scene_;
  std::unique_ptr<ScopedDisplayEnv> env_;
  kavrix_test::TempDir dir_;
};

TEST_F(WindowShots, CompositeGivesTheWholeWindowEvenWhereItIsCovered) {
  start({640, 480, 24, 1});
  scene_->cover_with(100, 110, 300, 200);  // over the window's bottom right
  const std::string path = dir_.file("w.png");
  struct Case {
    std::string options;
    int w, h;
    std::vector<Px> pixels;
    std::string tail;
  } cases[] = {
      {"{\"window\":" + scene_->id() + "}", 200, 150,
       {{0, 0, kWindow}, {199, 149, kWindow}, {100, 100, kWindow}, {30, 40, kChild},
        {69, 69, kChild}, {70, 70, kWindow}},
       "\"x\":0,\"y\":0,\"window\":" + scene_->id() + ",\"window_method\":\"composite\"}"},
      {"{\"window\":\"0x" + [&] {
         char hex[16];
         std::snprintf(hex, sizeof hex, "%lx", scene_->window);
         return std::string(hex);
       }() + "\",\"region\":{\"x\":10,\"y\":20,\"w\":50,\"h\":40}}",
       50, 40, {{0, 0, kWindow}, {15, 15, kChild}, {9, 9, kWindow}, {49, 39, kChild}},
       "\"x\":10,\"y\":20,\"window\":" + scene_->id() + ",\"window_method\":\"composite\"}"},
      // Clipped at the window's edges, as a region is at the screen's.
      {"{\"window\":" + scene_->id() + ",\"region\":{\"x\":180,\"y\":140,\"w\":100,\"h\":100}}",
       20, 10, {{0, 0, kWindow}, {19, 9, kWindow}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string report = report_of(path, c.options);
    if (!c.tail.empty()) {
      EXPECT_EQ(report.substr(report.size() - std::min(report.size(), c.tail.size())), c.tail)
          << report;
    }
    EXPECT_NE(report.find("\"source\":\"x11\""), std::string::npos) << report;
    expect_png(path, c.w, c.h, c.pixels);
  }
  // The screen itself still shows the cover: the window stays as it was.
  const std::string screen = dir_.file("s.png");
  report_of(screen, "{}");
  expect_png(screen, 640, 480, {{150 + 50, 110 + 60, kCover}, {60, 70, kWindow}, {0, 0, kRoot}});
}

TEST_F(WindowShots, WithoutCompositeTheWindowsAreaOfTheScreenIsTaken) {
  XvfbConfig config{640, 480, 24, 1};
  config.extra_args = {"-extension", "Composite"};
  start(config);
  scene_->cover_with(150, 160, 300, 200);  // window pixels from (100, 100) on
  const std::string path = dir_.file("w.png");
  const std::string report = report_of(path, "{\"window\":" + scene_->id() + "}");
  EXPECT_NE(report.find("\"window_method\":\"screen\""), std::string::npos) << report;
  expect_png(path, 200, 150, {{0, 0, kWindow}, {30, 40, kChild}, {99, 99, kWindow},
                              {100, 100, kCover}, {199, 149, kCover}});
}

// A window that is not there, and a value that is no X id at all (X ids
// have 29 bits), are a missing window: never the screen in its place.
TEST_F(WindowShots, AWindowThatDoesNotExistGivesThePatternAndNoRecording) {
  start({320, 240, 24, 1});
  const Window gone = XCreateSimpleWindow(scene_->d, DefaultRootWindow(scene_->d), 0, 0, 10, 10,
                                          0, 0, 0);
  XDestroyWindow(scene_->d, gone);
  XSync(scene_->d, False);
  char gone_hex[32];
  std::snprintf(gone_hex, sizeof gone_hex, "no window 0x%lx", gone);
  const std::string ids_text = "no window: \"window\" is not an X window id (1 to 0x1fffffff)";
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(gone), gone_hex},
      {"536870912", ids_text},        // 0x20000000
      {"\"0xdeadbeef\"", ids_text},
      {"3735928559", ids_text},
      {"0", ids_text},
      {"-5", ids_text},
      {"\"0x2000zz\"", ids_text},
  };
  for (const auto& [window, message] : cases) {
    SCOPED_TRACE(window);
    const std::string options = "{\"window\":" + window + "}";
    const std::string path = dir_.file("g.png");
    const std::string report = report_of(path, options);
    EXPECT_NE(report.find("\"width\":320,\"height\":240,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"source\":\"pattern\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"window_method\":\"missing\""), std::string::npos) << report;
    // The pattern of frame 0: blue is the column, green the row.
    expect_png(path, 320, 240, {{0, 0, 0x000000}, {7, 3, 0x000307}, {255, 10, 0x000aff}});

    // A recording is refused at its start, before any file is made.
    const std::string video = dir_.file("g.mkv");
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(video.c_str(), options.c_str(), &job), -2);
    EXPECT_EQ(kavrix_last_error(), message);
    EXPECT_FALSE(std::filesystem::exists(video));
    if (job > 0) kavrix_stop(job, nullptr);
  }
}

// What a decoded frame of the 200 x 150 recording shows.
enum class Seen { whole, shrunk, pattern, other };

bool near(const kavrix_test::DecodedPicture& p, int x, int y, unsigned long colour) {
  const int r = static_cast<int>(colour >> 16 & 0xFF), g = static_cast<int>(colour >> 8 & 0xFF),
            b = static_cast<int>(colour & 0xFF);
  return std::abs(p.r(x, y) - r) < 40 && std::abs(p.g(x, y) - g) < 40 &&
         std::abs(p.b(x, y) - b) < 40;
}

Seen classify(const kavrix_test::DecodedPicture& p) {
  const bool body = near(p, 10, 10, kWindow) && near(p, 90, 70, kWindow);
  const bool child = near(p, 30, 40, kChild);
  const bool far = near(p, 150, 120, kWindow) && near(p, 190, 140, kWindow);
  if (body && child && far) return Seen::whole;
  if (body && child && !near(p, 150, 120, kWindow)) return Seen::shrunk;
  // The pattern: blue rises by one a column, green by one a row.
  const int dblue = (p.b(110, 20) - p.b(60, 20) + 256) % 256;
  const int dgreen = (p.g(20, 110) - p.g(20, 60) + 256) % 256;
  if (!child && std::abs(dblue - 50) < 10 && std::abs(dgreen - 50) < 10) return Seen::pattern;
  return Seen::other;
}

// With Composite, and without it (from the screen, where a cover would
// show: the window is only moved then).
class WindowRecording : public ::testing::TestWithParam<bool> {};

TEST_P(WindowRecording, FollowsTheWindowThroughMovesResizesAndItsEnd) {
  const bool composite = GetParam();
  XvfbConfig config{640, 480, 24, 1};
  if (!composite) config.extra_args = {"-extension", "Composite"};
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  Scene scene(server.name());
  ASSERT_NE(scene.d, nullptr);
  // The host's handler, as an application would install it: it must see
  // none of the library's refused requests (the pixmap of a window that has
  // gone, say).
  XErrorHandler previous = XSetErrorHandler(&kavrix_test::host_error_handler);
  {
    std::lock_guard<std::mutex> lock(kavrix_test::g_host_errors_mutex);
    kavrix_test::g_host_errors.clear();
  }
  ScopedDisplayEnv env(server.name());
  kavrix_test::TempDir dir;
  const std::string path = dir.file("w.mkv");

  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), ("{\"fps\":20,\"window\":" + scene.id() + "}").c_str(),
                         &job),
            0)
      << kavrix_last_error();
  const kavrix::RecordingJob& record = kavrix::g_jobs[job - 1];
  EXPECT_EQ(record.width, 200);
  EXPECT_EQ(record.height, 150);
  auto frames_later = [&](int n) {
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, record.frames.load() + n));
  };
  frames_later(3);
  XMoveWindow(scene.d, scene.window, 300, 250);
  if (composite) {
    scene.cover_with(250, 200, 300, 200);
  } else {
    XSync(scene.d, False);
  }
  frames_later(3);
  XResizeWindow(scene.d, scene.window, 100, 80);
  XSync(scene.d, False);
  frames_later(3);
  XResizeWindow(scene.d, scene.window, 320, 220);
  XSync(scene.d, False);
  frames_later(3);
  // Hidden and shown again: the server gives it a new pixmap.
  XUnmapWindow(scene.d, scene.window);
  XSync(scene.d, False);
  frames_later(3);
  XMapWindow(scene.d, scene.window);
  XSync(scene.d, False);
  frames_later(3);
  XDestroyWindow(scene.d, scene.window);
  XSync(scene.d, False);
  frames_later(4);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_EQ(std::string(report).find("error"), std::string::npos) << report;
  const std::string text = report;
  // The pictures of the pattern (hidden, then gone) are counted last.
  const std::string tail = ",\"x\":0,\"y\":0,\"width\":200,\"height\":150,\"window\":" +
                           scene.id() + ",\"pattern_frames\":";
  const size_t at = text.find(tail);
  ASSERT_NE(at, std::string::npos) << text;
  long long pattern_frames = -1;
  ASSERT_EQ(std::sscanf(text.c_str() + at + tail.size(), "%lld}", &pattern_frames), 1) << text;
  EXPECT_EQ(text.back(), '}');

  const auto pictures = kavrix_test::decode_video(path, 1000);
  ASSERT_GE(pictures.size(), 22u);
  // The phases in order, each seen: whole, shrunk (padded), whole again
  // (grown, and cut), the pattern while hidden, whole once shown again, then
  // the pattern to the end.
  std::string seen;
  for (const auto& p : pictures) {
    ASSERT_EQ(p.width, 200);
    ASSERT_EQ(p.height, 150);
    const char c = "wspo"[static_cast<int>(classify(p))];
    if (seen.empty() || seen.back() != c) seen += c;
  }
  EXPECT_EQ(seen, "wswpwp");
  const auto is_pattern = [&](const auto& p) { return "wspo"[static_cast<int>(classify(p))] == 'p'; };
  EXPECT_EQ(std::count_if(pictures.begin(), pictures.end(), is_pattern), pattern_frames);
  std::lock_guard<std::mutex> lock(kavrix_test::g_host_errors_mutex);
  EXPECT_TRUE(kavrix_test::g_host_errors.empty())
      << kavrix_test::g_host_errors.size() << " errors reached the host's handler";
  XSetErrorHandler(previous);
}

INSTANTIATE_TEST_SUITE_P(Composite, WindowRecording, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "PixmapOfTheWindow" : "AreaOfTheScreen");
                         });

}  // namespace
