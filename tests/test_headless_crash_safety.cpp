// Recordings whose host dies: killed outright, or leaving through exit()
// without stopping them. What is on disk then plays up to about a second
// before the end, and so does a GIF job's intermediate file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/recording_host.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::RecordingHost;
using kavrix_test::TempDir;

// What the host left: each file plays for at least `at_least` seconds, and
// every packet decodes.
void expect_playable(const std::string& dir, double at_least) {
  const std::vector<std::string> intermediates = kavrix_test::gif_intermediates_of(dir + "/a.gif");
  ASSERT_EQ(intermediates.size(), 1u) << "the GIF job's intermediate file";
  for (const std::string& path :
       {dir + "/a.mp4", dir + "/a.mov", dir + "/a.mkv", intermediates[0]}) {
    SCOPED_TRACE(path);
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_GE(probed.video()->end_s, at_least);
    EXPECT_GT(probed.video()->packets, 0);
    const auto decoded = kavrix_test::decode_every_packet(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // All of it decodes, but for the one packet that a host ending in the
    // middle of a write may have cut short at the end of the file.
    EXPECT_EQ(decoded.failed - decoded.cut_at_end, 0) << "of " << decoded.packets << " packets";
  }
  // The GIF itself is made at the stop, which never came.
  EXPECT_FALSE(kavrix_test::file_exists(dir + "/a.gif"));
}

TEST(CrashSafety, AKilledHostLeavesFilesThatPlayToAboutASecondBeforeTheEnd) {
  // Both hosts at once: one killed after 3 s, the other after 6 s.
  TempDir three, six;
  RecordingHost first(three.path(), 0, "wait");
  RecordingHost second(six.path(), 0, "wait");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  kavrix_test::sleep_for_ms(3000);
  first.kill_now();
  kavrix_test::sleep_for_ms(3000);
  second.kill_now();
  const int first_status = first.wait_status();
  const int second_status = second.wait_status();
  ASSERT_TRUE(WIFSIGNALED(first_status) && WTERMSIG(first_status) == SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(second_status) && WTERMSIG(second_status) == SIGKILL);
  {
    SCOPED_TRACE("killed after 3 s");
    expect_playable(three.path(), 3 - 1.5);
  }
  {
    SCOPED_TRACE("killed after 6 s");
    expect_playable(six.path(), 6 - 1.5);
  }
}

TEST(CrashSafety, AHostThatExitsWithoutStoppingLeavesPlayableFiles) {
  TempDir dir;
  RecordingHost host(dir.path(), 3, "exit");
  ASSERT_TRUE(host.started());
  const int status = host.wait_status();
  // exit() with the workers still running neither hangs nor crashes.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_playable(dir.path(), 3 - 1.5);
}

double size_mb_in(const char* report) {
  const std::string text = report;
  const size_t at = text.find("\"size_mb\":");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + 10));
}

double file_mb(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0.0;
}

TEST(CrashSafety, StatusSizeFollowsTheFileAsItGrows) {
  // A GIF job measures its intermediate file; both grow while recording,
  // not only when a buffer fills or at the stop.
  TempDir dir;
  struct StopAll {
    ~StopAll() { kavrix_test::stop_all_jobs(); }
  } stop_all;  // also after a failed check, before the directory goes
  struct Case {
    std::string output;
    std::string measured;
    const char* options;
  };
  const Case cases[] = {
      {dir.file("v.mp4"), dir.file("v.mp4"), "{\"fps\":30,\"region\":{\"w\":320,\"h\":240}}"},
      {dir.file("v.mkv"), dir.file("v.mkv"), "{\"fps\":30,\"region\":{\"w\":320,\"h\":240}}"},
      {dir.file("g.gif"), "", "{\"fps\":30,\"gif\":true,\"region\":{\"w\":320,\"h\":240}}"},
  };
  // The three record side by side.
  int32_t jobs[std::size(cases)] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(kavrix_start(cases[i].output.c_str(), cases[i].options, &jobs[i]), 0)
        << cases[i].output << ": " << kavrix_last_error();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case c = cases[i];
    const int32_t job = jobs[i];
    SCOPED_TRACE(c.output);
    if (c.measured.empty()) {  // the GIF job's intermediate file
      const std::vector<std::string> intermediates = kavrix_test::gif_intermediates_of(c.output);
      ASSERT_EQ(intermediates.size(), 1u);
      c.measured = intermediates[0];
    }
    // Two and a half seconds of pictures: at least two closed fragments.
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 75));
    const double before = file_mb(c.measured);
    const char* status = nullptr;
    ASSERT_EQ(kavrix_status(job, &status), 0);
    const double reported = size_mb_in(status);
    const double after = file_mb(c.measured);
    EXPECT_GT(before, 0.01) << "nothing reached the file yet";
    EXPECT_GE(reported, before - 0.005) << status;
    EXPECT_LE(reported, after + 0.005) << status;
    if (c.output != c.measured) {
      EXPECT_FALSE(kavrix_test::file_exists(c.output));
    }
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  }
}

}  // namespace
