// A long-running host beside a private Xvfb server: hundreds of calls, each
// with connections of its own, and nothing left behind (descriptors, X
// connections, threads, children, intermediate files; memory is
// LeakSanitizer's part in the sanitizer build).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/shared_screen.h"
#include "support/leak_workload.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace {

TEST(XLeaks, TwoHundredScreenshotsAndFiftyJobsLeaveNothingBehind) {
  kavrix_test::XvfbServer server({160, 120, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  kavrix_test::TempDir dir;
  kavrix_test::expect_workload_leaves_nothing(dir.path(), 200, 50);
}

// Shared memory on top: every screenshot grabs through a segment of its
// own, the recordings of the screen through the one they share, and a server
// killed under two recordings takes no segment, mapping, descriptor or
// thread with it.
TEST(XLeaks, SegmentsOfAHundredScreenshotsTwentyRecordingsAndAKilledServerAreGone) {
  auto server = std::make_unique<kavrix_test::XvfbServer>(kavrix_test::XvfbConfig{160, 120, 24, 1});
  ASSERT_TRUE(server->ok()) << server->error();
  kavrix_test::ScopedDisplayEnv env(server->name());
  kavrix_test::TempDir dir;
  const char* record_options = "{\"fps\":30,\"region\":{\"x\":8,\"y\":8,\"w\":64,\"h\":48}}";
  // Records into every one of `names` at once (as many as there are slots,
  // at the most), through a segment that they share; `meanwhile` runs once
  // for each of them while they all record.
  auto record = [&](const std::vector<std::string>& names,
                    const std::function<void(size_t)>& meanwhile) {
    std::vector<int32_t> jobs;
    for (const std::string& name : names) {
      int32_t job = 0;
      ASSERT_EQ(kavrix_start(dir.file(name).c_str(), record_options, &job), 0)
          << name << ": " << kavrix_last_error();
      jobs.push_back(job);
    }
    for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
    EXPECT_GE(kavrix_test::shm_segments_created_by(getpid()), 1) << "recordings without a segment";
    for (size_t k = 0; k < names.size(); ++k) meanwhile(k);
    for (int32_t job : jobs) {
      const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
      ASSERT_TRUE(kavrix_test::wait_for_frames(job, frames + 2));
    }
    for (int32_t job : jobs) ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  };
  auto screenshot = [&](int i) {
    const std::string options = "{\"region\":{\"x\":" + std::to_string(i % 50) + ",\"w\":64,\"h\":64}}";
    ASSERT_EQ(kavrix_screenshot(dir.file("s.png").c_str(), options.c_str(), nullptr), 0);
  };
  // The first connection and encoder leave state for the process's life.
  screenshot(0);
  record({"warm.mp4"}, [](size_t) {});

  const kavrix_test::ProcessResources before = kavrix_test::take_process_resources();
  for (int i = 0; i < 100; ++i) screenshot(i);
  for (int first = 0; first < 20; first += kavrix::MAX_JOBS) {
    std::vector<std::string> names;
    for (int i = first; i < std::min(first + kavrix::MAX_JOBS, 20); ++i) {
      names.push_back("r" + std::to_string(i) + (i % 2 ? ".mkv" : ".mp4"));
    }
    record(names, [&](size_t k) { screenshot(first + static_cast<int>(k)); });
    if (HasFatalFailure()) return;
  }
  // Two recordings at once, one through the capture of the screen and one
  // reading the screen itself, and the server killed under them.
  int32_t jobs[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    kavrix::g_share_screen_captures = i == 0;
    ASSERT_EQ(kavrix_start(dir.file("k" + std::to_string(i) + ".mkv").c_str(), record_options,
                           &jobs[i]),
              0);
    // Past its choice of capture.
    ASSERT_TRUE(kavrix_test::wait_for_frames(jobs[i], 3));
  }
  kavrix::g_share_screen_captures = true;
  EXPECT_GE(kavrix_test::shm_segments_created_by(getpid()), 2);
  const pid_t server_pid = server->pid();
  server->kill_server();
  for (int32_t job : jobs) {
    const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, frames + 3));
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  }

  // Back to the snapshot, less the killed server, which was a child then.
  kavrix_test::ProcessResources settled = before;
  settled.children.erase(std::remove(settled.children.begin(), settled.children.end(), server_pid),
                         settled.children.end());
  const kavrix_test::ProcessResources after = kavrix_test::settle_to(settled);
  EXPECT_EQ(after.shm_segments, 0) << "shared-memory segments left";
  EXPECT_EQ(after.shm_mappings, before.shm_mappings) << "shared memory left mapped";
  EXPECT_EQ(kavrix_test::new_fds(before, after), "") << "descriptors opened and never closed";
  EXPECT_EQ(after.threads, before.threads) << "threads left running: " << after.thread_names;
  EXPECT_TRUE(after.zombies.empty());
}

}  // namespace
