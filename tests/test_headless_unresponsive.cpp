// X servers that do not answer: a stopped Xvfb (SIGSTOP) and loopback peers
// that take a connection and stay silent, never complete one, or answer the
// first byte of the set-up and then stall. Every call returns in a few
// seconds, with the test pattern, and a stop ends a worker that is still
// trying to connect. Nothing may answer on ":99" or ":0": those names come
// after DISPLAY in the chain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless.h"
#include "kavrix.h"
#include "support/media_probe.h"
#include "support/png_decode.h"
#include "support/process_resources.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/unresponsive_peer.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"
#include "common/monotonic_clock.h"
#include "x11/connect_deadline.h"
#include "x11/x_connection.h"

#include <X11/Xutil.h>

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::PeerMode;
using kavrix_test::TempDir;
using kavrix_test::UnresponsivePeer;
using kavrix_test::XvfbServer;

// Functional limits, far above what the calls need, below the four or more
// seconds of a chain that waits for the same silent server twice.
constexpr int64_t kBoundMs = 3500;
// A call still running after this is taken to wait for good.
constexpr int64_t kHangMs = 15000;

// Runs `call` on a thread of its own; gives how long it ran in ms, or -1 when
// it was still running after kHangMs, in which case `unblock` lets it go on
// first (so that the test fails instead of hanging).
int64_t run_guarded(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::promise<int64_t> finished;
  std::future<int64_t> result = finished.get_future();
  std::thread runner([&] {
    const int64_t start = kavrix::now_ms();
    call();
    finished.set_value(kavrix::now_ms() - start);
  });
  const bool returned = result.wait_for(std::chrono::milliseconds(kHangMs)) ==
                        std::future_status::ready;
  if (!returned) unblock();
  runner.join();
  return returned ? result.get() : -1;
}

std::vector<uint8_t> pattern_rgba(int w, int h) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px.insert(px.end(), {0, uint8_t(y), uint8_t(x), 255});
  }
  return px;
}

// The decoded picture holds the test pattern of frame n near (16, 16)
// (lossy video: loose bounds).
bool looks_like_pattern(const kavrix_test::DecodedPicture& p, int64_t n) {
  const int red = static_cast<int>((7 * n) % 256), blue = static_cast<int>((5 * n + 16) % 256);
  return std::abs(p.r(16, 16) - red) < 24 && std::abs(p.b(16, 16) - blue) < 24;
}

// What stands for the server named by DISPLAY.
enum class Kind { kStoppedXvfb, kAcceptsSilently, kNeverConnects, kAnswersThenStalls };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kStoppedXvfb: return "StoppedXvfb";
    case Kind::kAcceptsSilently: return peer_mode_name(PeerMode::kAcceptsSilently);
    case Kind::kNeverConnects: return peer_mode_name(PeerMode::kNeverConnects);
    case Kind::kAnswersThenStalls: return peer_mode_name(PeerMode::kAnswersThenStalls);
  }
  return "?";
}

class SilentServerFaults : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::kStoppedXvfb:
        xvfb_ = std::make_unique<XvfbServer>(kavrix_test::XvfbConfig{320, 240, 24, 1});
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
        xvfb_->pause();
        name_ = xvfb_->name();
        break;
      case Kind::kAcceptsSilently:
        start_peer(PeerMode::kAcceptsSilently);
        break;
      case Kind::kNeverConnects:
        start_peer(PeerMode::kNeverConnects);
        break;
      case Kind::kAnswersThenStalls:
        start_peer(PeerMode::kAnswersThenStalls);
        break;
    }
  }

  void TearDown() override {
    kavrix_test::stop_all_jobs();
    unblock();  // a stopped server is let go on before it is ended
    // The opening threads that the calls gave up on go on once the server
    // is let go; the test ends when they are out of Xlib. (libX11 1.8 frees
    // its global lock as the process exits: a thread still inside
    // XOpenDisplay then would end the process on it.)
    EXPECT_TRUE(kavrix_test::wait_until([] { return kavrix::opening_threads_in_xlib() == 0; },
                                        std::chrono::seconds(30)));
  }

  void start_peer(PeerMode mode) {
    peer_ = std::make_unique<UnresponsivePeer>(mode);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    name_ = peer_->display_name();
  }

  void unblock() {
    if (xvfb_) xvfb_->resume();
    if (peer_) peer_->release();
  }

  // Runs `call` under the hang guard and checks the bound.
  void expect_returns(const char* what, const std::function<void()>& call) {
    const int64_t ms = run_guarded(call, [this] { unblock(); });
    ASSERT_GE(ms, 0) << what << " did not return within " << kHangMs << " ms";
    EXPECT_LT(ms, kBoundMs) << what << " took " << ms << " ms";
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<UnresponsivePeer> peer_;
  std::string name_;
  TempDir dir_;
};

TEST_P(SilentServerFaults, EveryCallReturnsWithThePattern) {
  kavrix_test::ScopedDisplayEnv env(name_);

  // The chain as a whole: the silent DISPLAY, then ":99" and ":0", absent.
  bool connected = true;
  expect_returns("XConnection::open_for_worker",
                 [&] { connected = kavrix::XConnection::open_for_worker() != nullptr; });
  EXPECT_FALSE(connected);

  std::string probe;
  expect_returns("kavrix_probe", [&] {
    const char* report = nullptr;
    if (kavrix_probe(&report) == 0) probe = report;
  });
  EXPECT_NE(probe.find("\"width\":1920,\"height\":1080,"), std::string::npos) << probe;

  const std::string shot = dir_.file("shot.png");
  int32_t shot_rc = -99;
  expect_returns("kavrix_screenshot", [&] {
    shot_rc = kavrix_screenshot(shot.c_str(), "{\"region\":{\"w\":48,\"h\":40}}", nullptr);
  });
  ASSERT_EQ(shot_rc, 0) << kavrix_last_error();
  const auto png = kavrix_test::decode_png(shot);
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.rgba, pattern_rgba(48, 40));

  // The worker gives up connecting as the probe did, and records the pattern.
  const std::string video = dir_.file("silent.mkv");
  int32_t job = 0, start_rc = -99, stop_rc = -99;
  expect_returns("kavrix_start", [&] {
    start_rc = kavrix_start(video.c_str(), "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}", &job);
  });
  ASSERT_EQ(start_rc, 0) << kavrix_last_error();
  EXPECT_TRUE(kavrix_test::wait_for_frames(job, 3, kHangMs));
  expect_returns("kavrix_stop", [&] { stop_rc = kavrix_stop(job, nullptr); });
  ASSERT_EQ(stop_rc, 0);
  const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
  EXPECT_GE(frames, 3);
  const auto probed = kavrix_test::probe_media(video);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->packets, frames);
  const auto pictures = kavrix_test::decode_video(video, 1);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(looks_like_pattern(pictures[0], 0));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SilentServerFaults,
                         ::testing::Values(Kind::kStoppedXvfb, Kind::kAcceptsSilently,
                                           Kind::kNeverConnects, Kind::kAnswersThenStalls),
                         kind_name);

// ---------------------------------------------------------------------------
// A server that stops answering after the set-up

// A server, and the short-lived connection to it that a call on the host's
// thread opens.
class StalledRequestFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    env_ = std::make_unique<kavrix_test::ScopedDisplayEnv>(server_.name());
    conn_ = kavrix::open_time_limited_connection();
    ASSERT_TRUE(conn_);
    display_ = conn_->display();
    root_ = DefaultRootWindow(display_);
  }

  XvfbServer server_{{320, 240, 24, 1}};
  std::unique_ptr<kavrix_test::ScopedDisplayEnv> env_;
  kavrix::XConnectionPtr conn_;
  Display* display_ = nullptr;
  Window root_ = 0;
};

// A request that the server never answers fails, and the connection counts
// as lost.
TEST_F(StalledRequestFaults, ARequestOnAConnectionForAMomentFails) {
  server_.pause();
  XImage* image = nullptr;
  const int64_t ms = run_guarded(
      [&] {
        image = XGetImage(display_, root_, 0, 0, 8, 8, AllPlanes, ZPixmap);
        conn_.reset();
      },
      [&] { server_.resume(); });
  server_.resume();
  ASSERT_GE(ms, 0) << "XGetImage did not return within " << kHangMs << " ms";
  EXPECT_LT(ms, kBoundMs + 1000);  // from the open, not from the request
  EXPECT_EQ(image, nullptr);
  if (image) XDestroyImage(image);
  EXPECT_FALSE(conn_);
}

// Requests that fill the socket while the server is stopped leave libxcb
// waiting to write. The guard shuts only the reading side (a shut writing
// side could raise SIGPIPE on the host's thread); that must still wake it.
TEST_F(StalledRequestFaults, AWriteBlockedOnAStoppedServerEndsWithoutASignal) {
  const int screen = DefaultScreen(display_);
  std::vector<char> pixels(320 * 240 * 4, 0x55);
  XImage* image = XCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0,
                               pixels.data(), 320, 240, 32, 0);
  ASSERT_NE(image, nullptr);
  const GC gc = DefaultGC(display_, screen);
  bool dead = false;
  server_.pause();
  const int64_t ms = run_guarded(
      [&] {
        // About 6 MB: far more than the socket holds.
        for (int i = 0; i < 20; ++i) XPutImage(display_, root_, gc, image, 0, 0, 0, 0, 320, 240);
        XSync(display_, False);
        dead = conn_->dead();
        conn_.reset();  // on the thread that saw the connection lost
      },
      [&] { server_.resume(); });
  server_.resume();
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  ASSERT_GE(ms, 0) << "XPutImage did not return within " << kHangMs << " ms";
  EXPECT_TRUE(dead);
}

// ---------------------------------------------------------------------------
// A server that refuses the connection (a wrong cookie, say)

// The refusal is final: XOpenDisplay is not asked twice, which would repeat
// libxcb's message and the wait. One connection for the set-up check, one for
// XOpenDisplay.
TEST(RefusingServerFaults, IsAskedOnce) {
  UnresponsivePeer peer(PeerMode::kRefuses);
  ASSERT_TRUE(peer.ok()) << peer.error();
  kavrix_test::ScopedDisplayEnv env(peer.display_name());
  EXPECT_EQ(kavrix::XConnection::open_for_worker(), nullptr);
  EXPECT_EQ(peer.accepted(), 2);
}

// ---------------------------------------------------------------------------
// A worker that is still connecting when the server stops answering

class ConnectingWorkerFaults : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  // Stops `job` under the hang guard; gives the time it took.
  int64_t guarded_stop(int32_t job, const std::function<void()>& unblock) {
    int32_t rc = -99;
    const int64_t ms = run_guarded([&] { rc = kavrix_stop(job, nullptr); }, unblock);
    EXPECT_EQ(rc, 0);
    return ms;
  }

  // The file is complete and holds every frame the job counted (an MP4
  // file leaves a track without samples out).
  void expect_finished_file(const std::string& path, int32_t job) {
    const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    if (frames > 0) {
      ASSERT_NE(probed.video(), nullptr);
    }
    if (probed.video()) {
      EXPECT_EQ(probed.video()->packets, frames);
    }
  }

  TempDir dir_;
};

TEST_F(ConnectingWorkerFaults, StopEndsAConnectionAttemptToAServerStoppedJustAfterTheStart) {
  XvfbServer server({320, 240, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  for (const char* name : {"early.mp4", "early.mov"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    int32_t job = 0;
    int sockets_before = 0;
    {
      // The worker waits before its first step until the server has stopped.
      kavrix_test::HeldWorkers held;
      ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}", &job),
                0);
      server.pause();
      sockets_before = kavrix_test::take_process_resources().sockets();
    }
    // Into its connection attempt: the worker's socket to the stopped server.
    EXPECT_TRUE(kavrix_test::wait_until(
        [&] { return kavrix_test::take_process_resources().sockets() > sockets_before; }))
        << "the worker never tried to connect";
    const int64_t ms = guarded_stop(job, [&] { server.resume(); });
    server.resume();
    ASSERT_GE(ms, 0) << "kavrix_stop did not return within " << kHangMs << " ms";
    EXPECT_LT(ms, kBoundMs);
    expect_finished_file(path, job);
  }
}

TEST_F(ConnectingWorkerFaults, StopEndsAWorkerInsideXOpenDisplay) {
  // The set-up check sees an answer; XOpenDisplay then waits for the rest of
  // the reply. The start meets such a server too, and gives up on it in time.
  UnresponsivePeer at_the_start(PeerMode::kAnswersThenStalls);
  ASSERT_TRUE(at_the_start.ok()) << at_the_start.error();
  UnresponsivePeer peer(PeerMode::kAnswersThenStalls);
  ASSERT_TRUE(peer.ok()) << peer.error();
  kavrix_test::ScopedDisplayEnv env(at_the_start.display_name());
  std::unique_ptr<kavrix_test::ScopedDisplayEnv> workers_env;
  const std::string path = dir_.file("inside.mp4");
  int32_t job = 0, rc = -99;
  {
    // The worker waits for a server of its own. The start's XOpenDisplay,
    // which it gave up on, holds Xlib's lock on connection set-ups while it
    // waits; it is let go first, so that the worker's does not wait behind
    // it instead of on the server.
    kavrix_test::HeldWorkers held;
    const int64_t start_ms = run_guarded(
        [&] {
          rc = kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}", &job);
        },
        [&] { at_the_start.release(); });
    ASSERT_GE(start_ms, 0) << "kavrix_start did not return within " << kHangMs << " ms";
    ASSERT_EQ(rc, 0);
    at_the_start.release();
    workers_env = std::make_unique<kavrix_test::ScopedDisplayEnv>(peer.display_name());
  }
  // The worker's set-up check, then the connection of its XOpenDisplay,
  // which the peer has answered with one byte and no more.
  EXPECT_TRUE(kavrix_test::wait_until([&] { return peer.accepted() >= 2; }))
      << "the worker's XOpenDisplay never connected; connections taken: " << peer.accepted();
  const int64_t ms = guarded_stop(job, [&] { peer.release(); });
  ASSERT_GE(ms, 0) << "kavrix_stop did not return within " << kHangMs << " ms";
  EXPECT_LT(ms, kBoundMs);
  expect_finished_file(path, job);
}

TEST_F(ConnectingWorkerFaults, AWorkerThatGivesUpConnectingRecordsThePattern) {
  XvfbServer server({320, 240, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  const std::string path = dir_.file("given_up.mkv");
  int32_t job = 0;
  {
    kavrix_test::HeldWorkers held;
    ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}", &job), 0);
    server.pause();
  }
  const bool recorded = kavrix_test::wait_for_frames(job, 3, kHangMs);
  server.resume();
  ASSERT_TRUE(recorded) << "no frames while the server was stopped";
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  expect_finished_file(path, job);
  const auto pictures = kavrix_test::decode_video(path, 1);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(looks_like_pattern(pictures[0], 0));
}

}  // namespace
