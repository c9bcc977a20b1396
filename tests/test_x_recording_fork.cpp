// A child forked while a recording runs holds a copy of the job table, but
// the job is the parent's: the child's kavrix_status and kavrix_stop only
// forget it, and the parent's worker goes on reading the screen through the
// connection that the child shares.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_paint.h"
#include "support/xvfb_server.h"
#include "record/job_table.h"
#include "kavrix.h"

namespace {

using kavrix_test::Rgb;

constexpr const char* kOptions = "{\"fps\":30,\"region\":{\"x\":0,\"y\":0,\"w\":64,\"h\":48}}";

// Red left of x = 32, blue from there on.
Rgb halves(int x, int) { return x < 32 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; }

bool starts_with(const char* text, const std::string& head) {
  return text && std::strncmp(text, head.c_str(), head.size()) == 0;
}

// The child's checks, as its exit status: 0 when all held, else the number
// of the first that failed. No gtest in the child.
int child_checks(int32_t job, int32_t parent_pid) {
  const std::string foreign =
      "job " + std::to_string(job) + " belongs to another process (pid " +
      std::to_string(parent_pid) + ")";
  const char* report = nullptr;
  if (kavrix_status(job, &report) != -1) return 1;
  if (kavrix_last_error() != foreign) return 2;
  // Forgotten: the handle names nothing here from now on.
  if (kavrix_stop(job, &report) != -1) return 3;
  if (!starts_with(kavrix_last_error(), "invalid job handle")) return 4;
  return 0;
}

// A child that inherits the job and stops it before anything else.
int child_stops_first(int32_t job, int32_t parent_pid) {
  if (kavrix_stop(job, nullptr) != -1) return 5;
  const std::string foreign =
      "job " + std::to_string(job) + " belongs to another process (pid " +
      std::to_string(parent_pid) + ")";
  if (kavrix_last_error() != foreign) return 6;
  return 0;
}

class XRecordingFork : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kavrix_test::XvfbServer>();
    ASSERT_TRUE(server_->ok()) << server_->error();
    env_ = std::make_unique<kavrix_test::ScopedDisplayEnv>(server_->name());
    ASSERT_EQ(kavrix_test::paint_root(server_->name(), 0, &halves), "");
  }
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    env_.reset();
    server_.reset();
  }

  std::unique_ptr<kavrix_test::XvfbServer> server_;
  std::unique_ptr<kavrix_test::ScopedDisplayEnv> env_;
  kavrix_test::TempDir dir_;
};

struct ChildCase {
  const char* label;
  int (*checks)(int32_t job, int32_t parent_pid);
};

TEST_F(XRecordingFork, AChildForgetsTheParentsJobAndTheParentKeepsRecordingTheScreen) {
  const ChildCase cases[] = {
      {"status, then stop", &child_checks},
      {"stop at once", &child_stops_first},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("parent.mkv");
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), kOptions, &job), 0) << kavrix_last_error();
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));

    const auto forked_at = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(c.checks(job, static_cast<int32_t>(getppid())));
    int status = 0;
    pid_t reaped = 0;
    kavrix_test::wait_until([&] { return (reaped = waitpid(child, &status, WNOHANG)) != 0; });
    if (reaped == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end";
    }
    const auto child_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - forked_at)
                              .count();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
    // Nothing waited for a worker: the child has none (a stop would give it
    // two seconds before shutting the connection down).
    EXPECT_LT(child_ms, 2000);

    // The parent's worker still reads the screen.
    const int64_t after_child = kavrix::g_jobs[job - 1].frames.load();
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, after_child + 10));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_NE(std::string(report).find("\"source\":\"x11\""), std::string::npos) << report;
    EXPECT_EQ(std::string(report).find("\"error\""), std::string::npos) << report;
    const auto pictures = kavrix_test::decode_video(path, 100000);
    ASSERT_GE(pictures.size(), static_cast<size_t>(after_child + 10));
    for (size_t i = pictures.size() - 5; i < pictures.size(); ++i) {
      const auto& p = pictures[i];
      ASSERT_EQ(p.width, 64);
      EXPECT_GT(p.r(10, 24), 200) << "picture " << i;
      EXPECT_LT(p.b(10, 24), 60) << "picture " << i;
      EXPECT_GT(p.b(54, 24), 200) << "picture " << i;
      EXPECT_LT(p.r(54, 24), 60) << "picture " << i;
    }
  }
}

TEST_F(XRecordingFork, AChildRecordsInTheSlotsItInherited) {
  if (kavrix_test::kUnderSanitizer) {
    // ThreadSanitizer ends such a child at its first thread, and
    // AddressSanitizer's allocator may be left locked by a worker at the fork.
    GTEST_SKIP() << "a child that starts threads after the fork of a process with threads";
  }
  // Eight jobs of the parent: every slot is taken there, none in the child.
  std::vector<std::string> paths;
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    paths.push_back(dir_.file("p" + std::to_string(i) + ".mkv"));
  }
  const auto jobs = kavrix_test::start_jobs_together(paths, kOptions, 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t own = 0;
    if (kavrix_start(dir_.file("child.mkv").c_str(),
                     "{\"test_pattern\":true,\"fps\":30,\"region\":{\"w\":32,\"h\":32}}",
                     &own) != 0) {
      _exit(1);
    }
    if (!kavrix_test::wait_for_frames(own, 2)) _exit(2);
    const char* report = nullptr;
    if (kavrix_stop(own, &report) != 0) _exit(3);
    if (!std::strstr(report, "\"frames\":")) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";
  for (const int32_t job : jobs) {
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_NE(std::string(report).find("\"source\":\"x11\""), std::string::npos) << report;
  }
}

}  // namespace
