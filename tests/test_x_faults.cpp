// X servers that fail under running recordings: killed, stopped (SIGSTOP),
// and a host whose own error handler must keep seeing its own errors while
// recording jobs grab beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include "support/media_probe.h"
#include "support/png_decode.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_paint.h"
#include "support/host_x_errors.h"
#include "support/xvfb_server.h"
#include "record/capture_loop.h"
#include "record/job_table.h"
#include "record/shared_screen.h"
#include "kavrix.h"

namespace {

using kavrix_test::TempDir;
using kavrix_test::XvfbConfig;
using kavrix_test::XvfbServer;

constexpr int kScreenW = 160;
constexpr int kScreenH = 120;

std::string paint(const XvfbServer& server, int seed) {
  return kavrix_test::paint_root(server.name(), 0,
                                 [seed](int x, int y) { return kavrix_test::known_pixel(x, y, seed); });
}

// The decoded picture holds the test pattern of frame n near (16, 16)
// (lossy video: loose bounds).
bool looks_like_pattern(const kavrix_test::DecodedPicture& p, int64_t n) {
  const int red = static_cast<int>((7 * n) % 256), blue = static_cast<int>((5 * n + 16) % 256);
  return std::abs(p.r(16, 16) - red) < 24 && std::abs(p.b(16, 16) - blue) < 24;
}

// Set to a server's process: the worker that takes its fifth picture stops
// that server (SIGSTOP) right after it, where none of the worker's requests
// is in the server's hands, so that the next grab's request stays unread.
std::atomic<pid_t> g_server_to_stop{0};

void stop_the_server_after_five_pictures(const kavrix::RecordingJob&, int64_t frame) {
  if (frame + 1 < 5) return;
  const pid_t pid = g_server_to_stop.exchange(0);
  if (pid > 0) kill(pid, SIGSTOP);
}

// The bytes that the job's worker, or the capture that it shares, has sent
// on its X connection and the server has not read yet (a Unix socket counts
// them); 0 without one.
int unread_request_bytes(kavrix::RecordingJob& job) {
  int bytes = 0;
  {
    std::lock_guard<std::mutex> lock(job.worker_mutex);
    if (job.x_socket >= 0 && ioctl(job.x_socket, SIOCOUTQ, &bytes) == 0 && bytes > 0) return bytes;
  }
  kavrix::for_each_shared_screen_socket([&](int fd) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0) bytes = std::max(bytes, queued);
  });
  return bytes;
}

class XFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    kavrix::g_picture_sent_hook = nullptr;
    kavrix::g_share_screen_captures = true;
    g_server_to_stop = 0;
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// A server killed under recordings and a loop of screenshots

TEST_F(XFaults, KilledServerUnderRecordingsAndScreenshotsThenANewServer) {
  auto server = std::make_unique<XvfbServer>(XvfbConfig{kScreenW, kScreenH, 24, 1});
  ASSERT_TRUE(server->ok()) << server->error();
  const int number = server->number();
  ASSERT_EQ(paint(*server, 1), "");
  kavrix_test::ScopedDisplayEnv env(server->name());

  // Two video jobs and a GIF job grab the screen while the host takes
  // screenshots in a loop.
  const char* names[] = {"lost.mkv", "lost.mp4", "lost.gif"};
  const char* options[] = {"{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}",
                           "{\"fps\":30,\"region\":{\"x\":8,\"y\":8,\"w\":32,\"h\":32}}",
                           "{\"fps\":15,\"gif\":true,\"region\":{\"w\":32,\"h\":32}}"};
  int32_t jobs[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kavrix_start(dir_.file(names[i]).c_str(), options[i], &jobs[i]), 0);
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));

  const std::string shot = dir_.file("loop.png");
  const char* shot_options = "{\"region\":{\"x\":2,\"y\":3,\"w\":40,\"h\":30}}";
  int64_t at_kill[3] = {0, 0, 0};
  int failures = 0, from_screen = 0, pattern = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 10) {
      server->kill_server();
      for (int j = 0; j < 3; ++j) at_kill[j] = kavrix::g_jobs[jobs[j] - 1].frames.load();
    }
    if (kavrix_screenshot(shot.c_str(), shot_options, nullptr) != 0) {
      ++failures;
      continue;
    }
    const kavrix_test::DecodedPng png = kavrix_test::decode_png(shot);
    ASSERT_TRUE(png.ok) << png.error;
    const kavrix_test::Rgb painted = kavrix_test::known_pixel(2, 3, 1);
    if (png.rgba[0] == painted.r && png.rgba[1] == painted.g && png.rgba[2] == painted.b) {
      ++from_screen;
      EXPECT_LT(i, 10) << "a screen after the kill";
    } else if (png.rgba[0] == 0 && png.rgba[1] == 0 && png.rgba[2] == 0) {
      ++pattern;  // frame 0 of the pattern
      EXPECT_GE(i, 10) << "the pattern before the kill";
    }
    const char* status = nullptr;
    for (int32_t job : jobs) EXPECT_EQ(kavrix_status(job, &status), 0);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(from_screen, 10);
  EXPECT_EQ(pattern, 30);

  // The jobs go on with the pattern, stop with 0, and their files play.
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(names[j]);
    ASSERT_TRUE(kavrix_test::wait_for_frames(jobs[j], at_kill[j] + 8));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(jobs[j], &report), 0);
    const int64_t frames = kavrix::g_jobs[jobs[j] - 1].frames.load();
    EXPECT_NE(std::string(report).find("\"frames\":" + std::to_string(frames) + ","),
              std::string::npos);
    // The report tells how many of them are the pattern: those after the
    // kill (and the one that met it), never the first.
    long long pattern_frames = -1;
    const char* key = std::strstr(report, "\"pattern_frames\":");
    ASSERT_NE(key, nullptr) << report;
    ASSERT_EQ(std::sscanf(key, "\"pattern_frames\":%lld", &pattern_frames), 1);
    EXPECT_GE(pattern_frames, frames - at_kill[j] - 1) << report;
    EXPECT_LT(pattern_frames, frames) << report;
    const std::string path = dir_.file(names[j]);
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_FALSE(kavrix_test::file_exists(path + ".tmp.mp4"));
    if (j == 2) {
      EXPECT_EQ(probed.video()->codec, "gif");
      continue;
    }
    EXPECT_EQ(probed.video()->packets, frames);
    if (j != 0) continue;  // the pictures of the Matroska file
    const auto pictures = kavrix_test::decode_video(path, static_cast<int>(frames));
    ASSERT_EQ(static_cast<int64_t>(pictures.size()), frames);
    EXPECT_TRUE(looks_like_pattern(pictures.back(), frames - 1)) << "the last frame";
    EXPECT_FALSE(looks_like_pattern(pictures.front(), 0)) << "the first frame is the screen's";
  }

  // A new server on the same number serves screenshots and recordings.
  server = std::make_unique<XvfbServer>(XvfbConfig{kScreenW, kScreenH, 24, 1, number});
  ASSERT_TRUE(server->ok()) << server->error();
  ASSERT_EQ(paint(*server, 2), "");
  ASSERT_EQ(kavrix_screenshot(shot.c_str(), shot_options, nullptr), 0);
  const kavrix_test::DecodedPng png = kavrix_test::decode_png(shot);
  ASSERT_TRUE(png.ok) << png.error;
  const kavrix_test::Rgb painted = kavrix_test::known_pixel(2, 3, 2);
  EXPECT_EQ(png.rgba[0], painted.r);
  EXPECT_EQ(png.rgba[1], painted.g);
  EXPECT_EQ(png.rgba[2], painted.b);
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir_.file("again.mkv").c_str(), options[0], &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  const auto pictures = kavrix_test::decode_video(dir_.file("again.mkv"), 3);
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_FALSE(looks_like_pattern(pictures[2], 2));
}

// ---------------------------------------------------------------------------
// A server that stops answering

TEST_F(XFaults, StopReturnsWhileTheServerIsStoppedAndTheFilePlays) {
  XvfbServer server({kScreenW, kScreenH, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  kavrix::g_picture_sent_hook = &stop_the_server_after_five_pictures;  // before any worker

  // A recording that reads the screen through the capture it shares, and
  // one that reads it itself.
  const struct {
    const char* name;
    bool shared;
  } cases[] = {{"stalled.mkv", true}, {"stalled.mp4", true}, {"alone.mkv", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    kavrix::g_share_screen_captures = c.shared;
    g_server_to_stop = server.pid();
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":64,\"h\":64}}", &job), 0);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 5));
    // Until the worker waits in a grab that is never answered: its request
    // lies unread in the stopped server's socket.
    kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
    ASSERT_TRUE(kavrix_test::wait_until([&] { return unread_request_bytes(slot) > 0; }))
        << "the worker sent no request after the server stopped";

    // Not a timing check: a bound far beyond "a few seconds", so that a
    // stop that waits for the server forever fails here instead of hanging.
    std::promise<std::string> stopped;
    std::future<std::string> done = stopped.get_future();
    std::thread stopper([&] {
      const char* report = nullptr;
      const int32_t rc = kavrix_stop(job, &report);
      stopped.set_value(rc == 0 && report ? std::string(report) : "rc " + std::to_string(rc));
    });
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    server.resume();  // lets a stop that still waits go on, so the test can end
    stopper.join();
    ASSERT_TRUE(returned) << "kavrix_stop did not return within 30 s while the server was stopped";
    const std::string report = done.get();
    const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
    EXPECT_NE(report.find("\"frames\":" + std::to_string(frames) + ","), std::string::npos)
        << report;
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames);
    EXPECT_GE(frames, 5);

    // The server answers again: a screenshot reads it.
    ASSERT_EQ(kavrix_screenshot(dir_.file("after.png").c_str(), "{\"region\":{\"w\":8,\"h\":8}}",
                                nullptr),
              0);
  }
}

// ---------------------------------------------------------------------------
// A host with its own X error handler

using kavrix_test::g_host_errors;
using kavrix_test::g_host_errors_mutex;
using kavrix_test::host_error_handler;
using kavrix_test::HostError;

TEST_F(XFaults, HostErrorHandlerGetsItsOwnErrorsWhileJobsRun) {
  XvfbServer server({kScreenW, kScreenH, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  XErrorHandler previous = XSetErrorHandler(&host_error_handler);
  Display* host = XOpenDisplay(server.name().c_str());
  ASSERT_NE(host, nullptr);

  // Jobs whose every grab the server refuses (the region reaches past the
  // screen), and one that grabs fine.
  const char* refused = "{\"fps\":60,\"region\":{\"x\":150,\"y\":0,\"w\":32,\"h\":32}}";
  int32_t jobs[4];
  for (int i = 0; i < 4; ++i) {
    const std::string name = "j" + std::to_string(i) + ".mkv";
    ASSERT_EQ(kavrix_start(dir_.file(name).c_str(),
                           i == 3 ? "{\"fps\":60,\"region\":{\"w\":32,\"h\":32}}" : refused, &jobs[i]),
              0);
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));

  constexpr int kRounds = 30;
  int images = 0;
  for (int i = 0; i < kRounds; ++i) {
    XImage* image = XGetImage(host, DefaultRootWindow(host), kScreenW - 4, 0, 10, 10, AllPlanes,
                              ZPixmap);  // refused: past the edge
    if (image) {
      ++images;
      XDestroyImage(image);
    }
    XMapWindow(host, 0x3fffff0);  // no such window
    XSync(host, False);
    if (i % 10 == 0) {
      ASSERT_EQ(kavrix_screenshot(dir_.file("s.png").c_str(),
                                  "{\"region\":{\"x\":170,\"y\":0,\"w\":8,\"h\":8}}", nullptr),
                0);
    }
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 10));
  for (int32_t job : jobs) ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  XCloseDisplay(host);
  XSetErrorHandler(previous);

  EXPECT_EQ(images, 0);
  std::lock_guard<std::mutex> lock(g_host_errors_mutex);
  int bad_match = 0, bad_window = 0, other = 0;
  for (const HostError& e : g_host_errors) {
    if (e.display != host) {
      ++other;
    } else if (e.error_code == BadMatch && e.request_code == X_GetImage) {
      ++bad_match;
    } else if (e.error_code == BadWindow && e.request_code == X_MapWindow) {
      ++bad_window;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(other, 0) << "the host's handler saw errors that were not its own";
  EXPECT_EQ(bad_match, kRounds);
  EXPECT_EQ(bad_window, kRounds);
  g_host_errors.clear();
}

}  // namespace
