// Recordings of a private Xvfb screen: content, refused rectangles, the
// server going away, and many workers grabbing beside the host.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// gtest before Xlib: Xlib's macros break gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"
#include "record/job_table.h"
#include "kavrix.h"

namespace {

using kavrix_test::TempDir;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

// Fills rectangles of the root window of screen 0 and waits for the server.
void paint_root(const std::string& display_name,
                const std::vector<std::pair<XRectangle, unsigned long>>& rects) {
  Display* d = XOpenDisplay(display_name.c_str());
  ASSERT_NE(d, nullptr);
  Window root = RootWindow(d, 0);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (const auto& [r, pixel] : rects) {
    XSetForeground(d, gc, pixel);
    XFillRectangle(d, root, gc, r.x, r.y, r.width, r.height);
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

bool ends_with(const char* text, const std::string& tail) {
  const std::string s = text ? text : "";
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class XRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    XvfbConfig config;
    config.width = 321;  // odd on purpose: the full-screen job encodes 320 x 240
    config.height = 241;
    server_ = std::make_unique<XvfbServer>(config);
    ASSERT_TRUE(server_->ok()) << server_->error();
    env_ = std::make_unique<kavrix_test::ScopedDisplayEnv>(server_->name());
  }
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    env_.reset();
    server_.reset();
  }

  int32_t start(const std::string& name, const std::string& options) {
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(dir_.file(name).c_str(), options.c_str(), &job), 0)
        << kavrix_last_error();
    return job;
  }

  // Records at least `frames` pictures into `name`, stops, and gives the
  // first `frames` of them decoded; the stop report names the screen as
  // their source.
  std::vector<kavrix_test::DecodedPicture> record_screen(const std::string& name,
                                                         const std::string& options, int frames) {
    const int32_t job = start(name, options);
    if (job == 0) return {};
    EXPECT_TRUE(kavrix_test::wait_for_frames(job, frames));
    const char* report = nullptr;
    EXPECT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_TRUE(ends_with(report, ",\"source\":\"x11\"}")) << report;
    return kavrix_test::decode_video(dir_.file(name), frames);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<kavrix_test::ScopedDisplayEnv> env_;
  TempDir dir_;
};

TEST_F(XRecording, RecordsTheScreenRectangleAtTheRegionOrigin) {
  // Red left of x = 100, blue from there on; the region straddles the edge.
  paint_root(server_->name(), {{{0, 0, 100, 241}, 0xFF0000}, {{100, 0, 221, 241}, 0x0000FF}});
  const auto pictures = record_screen(
      "screen.mkv", "{\"fps\":30,\"region\":{\"x\":68,\"y\":20,\"w\":64,\"h\":48}}", 5);
  ASSERT_EQ(pictures.size(), 5u);
  for (const auto& p : pictures) {
    ASSERT_EQ(p.width, 64);
    ASSERT_EQ(p.height, 48);
    EXPECT_GT(p.r(10, 24), 200);
    EXPECT_LT(p.b(10, 24), 60);
    EXPECT_GT(p.b(54, 24), 200);
    EXPECT_LT(p.r(54, 24), 60);
  }
}

TEST_F(XRecording, FullScreenJobTakesTheScreenSizeMadeEven) {
  const int32_t job = start("full.mp4", "{\"fps\":30}");
  EXPECT_EQ(kavrix::g_jobs[job - 1].width, 320);
  EXPECT_EQ(kavrix::g_jobs[job - 1].height, 240);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  const auto probed = kavrix_test::probe_media(dir_.file("full.mp4"));
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->width, 320);
  EXPECT_EQ(probed.video()->height, 240);
}

TEST_F(XRecording, ScreenThatTheServerLacksIsRefused) {
  int32_t job = 0;
  EXPECT_EQ(kavrix_start(dir_.file("x.mp4").c_str(), "{\"display\":1}", &job), -2);
  EXPECT_STREQ(kavrix_last_error(), "display index 1 out of range");
}

TEST_F(XRecording, RectanglePastTheEdgeHoldsTheScreenThereAndThePatternElsewhere) {
  paint_root(server_->name(), {{{0, 0, 321, 241}, 0x00FF00}});
  // Columns 0 to 20 and rows 0 to 40 lie on the 321 x 241 screen.
  // Part of every picture came from the screen: the report names it.
  const auto pictures = record_screen(
      "edge.mkv", "{\"fps\":30,\"region\":{\"x\":300,\"y\":200,\"w\":64,\"h\":64}}", 6);
  ASSERT_EQ(pictures.size(), 6u);
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const auto& p = pictures[static_cast<size_t>(n)];
    ASSERT_EQ(p.width, 64);  // the region's size, not the part on the screen
    ASSERT_EQ(p.height, 64);
    EXPECT_GT(p.g(8, 16), 200);  // the screen
    EXPECT_LT(p.r(8, 16), 40);
    EXPECT_LT(p.b(8, 16), 40);
    for (const auto& [x, y] : {std::pair{40, 16}, {8, 56}, {40, 56}}) {
      EXPECT_NEAR(p.r(x, y), 7 * n, 24) << x << "," << y;            // pattern red
      EXPECT_NEAR(p.b(x, y), 5 * n + x, 24) << x << "," << y;        // pattern blue
      EXPECT_NEAR(p.g(x, y), 3 * n + y, 24) << x << "," << y;        // pattern green
    }
  }
}

TEST_F(XRecording, ServerGoingAwayLeavesAFinishedFile) {
  const int32_t job = start("lost.mkv", "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}");
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 5));
  server_->kill_server();
  const int64_t at_kill = kavrix::g_jobs[job - 1].frames.load();
  // The job goes on with the test pattern.
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, at_kill + 10));
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  // Partly the pattern, partly the screen: the screen is named, and how
  // many pictures are the pattern.
  const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
  const int64_t pattern = kavrix::g_jobs[job - 1].pattern_frames.load();
  EXPECT_GE(pattern, frames - at_kill - 1);
  EXPECT_LT(pattern, frames);
  EXPECT_TRUE(ends_with(report, ",\"source\":\"x11\",\"pattern_frames\":" +
                                    std::to_string(pattern) + "}"))
      << report;
  const auto probed = kavrix_test::probe_media(dir_.file("lost.mkv"));
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->packets, frames);
  const auto pictures = kavrix_test::decode_video(dir_.file("lost.mkv"), static_cast<int>(frames));
  ASSERT_EQ(static_cast<int64_t>(pictures.size()), frames);
  const auto& last = pictures.back();
  EXPECT_NEAR(last.r(16, 16), (7 * (frames - 1)) % 256, 24);  // the pattern of that frame
}

TEST_F(XRecording, EightWorkersGrabBesideTheHostsScreenshots) {
  paint_root(server_->name(), {{{0, 0, 321, 241}, 0xFF0000}});
  int32_t jobs[kavrix::MAX_JOBS];
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    jobs[i] = start("w" + std::to_string(i) + ".mkv",
                    "{\"fps\":30,\"region\":{\"x\":" + std::to_string(i * 20) +
                        ",\"y\":10,\"w\":32,\"h\":32}}");
  }
  // The host's own grabs run at the same time.
  for (int i = 0; i < 5; ++i) {
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(dir_.file("shot" + std::to_string(i) + ".png").c_str(),
                                "{\"region\":{\"w\":50,\"h\":50}}", &report),
              0);
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 5));
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    ASSERT_EQ(kavrix_stop(jobs[i], nullptr), 0);
    const auto pictures = kavrix_test::decode_video(dir_.file("w" + std::to_string(i) + ".mkv"), 3);
    ASSERT_EQ(pictures.size(), 3u) << "job " << jobs[i];
    EXPECT_GT(pictures[2].r(16, 16), 200) << "job " << jobs[i];  // the screen, not the pattern
    EXPECT_LT(pictures[2].g(16, 16), 60) << "job " << jobs[i];
  }
}

}  // namespace
