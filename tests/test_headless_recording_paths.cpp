// A start whose file a live job of this process writes already is refused,
// however the path is spelt; once that job has stopped, the file can be
// recorded again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/headless.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

constexpr const char* kSmall = "{\"test_pattern\":true,\"fps\":30,\"region\":{\"w\":32,\"h\":32}}";
constexpr const char* kSmallGif =
    "{\"test_pattern\":true,\"gif\":true,\"fps\":10,\"region\":{\"w\":32,\"h\":32}}";

class RecordingPaths : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0); }
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  int32_t start_ok(const std::string& path, const char* options = kSmall) {
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(path.c_str(), options, &job), 0) << path << ": " << kavrix_last_error();
    return job;
  }

  // A second start at `path` is refused, naming the job that writes it, and
  // hands out no handle.
  void expect_refused(const std::string& path, int32_t writer, const char* options = kSmall) {
    int32_t job = -7;
    EXPECT_EQ(kavrix_start(path.c_str(), options, &job), -1) << path;
    EXPECT_EQ(job, -7) << path;
    EXPECT_EQ(std::string(kavrix_last_error()),
              "output '" + path + "' is already being recorded by job " + std::to_string(writer))
        << path;
  }

  TempDir dir_;
};

struct Spelling {
  const char* label;
  // The other name of the file `first`, made in `dir` once the first job's
  // file exists.
  std::string (*other)(const TempDir& dir, const std::string& first);
};

TEST_F(RecordingPaths, EverySpellingOfABusyFileIsRefusedUntilItsJobStops) {
  const Spelling cases[] = {
      {"the same name", [](const TempDir&, const std::string& first) { return first; }},
      {"through ./", [](const TempDir& dir, const std::string&) {
         return dir.path() + "/./x.mp4";
       }},
      {"through sub/..", [](const TempDir& dir, const std::string&) {
         return dir.path() + "/sub/../x.mp4";
       }},
      {"a doubled slash", [](const TempDir& dir, const std::string&) {
         return dir.path() + "//x.mp4";
       }},
      {"a hard link", [](const TempDir& dir, const std::string& first) {
         const std::string other = dir.file("sub/hard.mp4");
         EXPECT_EQ(link(first.c_str(), other.c_str()), 0);
         return other;
       }},
      {"a symbolic link", [](const TempDir& dir, const std::string& first) {
         const std::string other = dir.file("sub/soft.mp4");
         EXPECT_EQ(symlink(first.c_str(), other.c_str()), 0);
         return other;
       }},
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string first = dir_.file("x.mp4");
    const int32_t writer = start_ok(first);
    ASSERT_NE(writer, 0);
    ASSERT_TRUE(kavrix_test::wait_for_frames(writer, 1));  // its file exists
    const std::string other = c.other(dir_, first);
    expect_refused(other, writer);

    // The refusal leaves the first job as it was.
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(writer, &report), 0);
    EXPECT_EQ(std::string(report).find("\"error\""), std::string::npos) << report;

    // Stopped, the file is free again, under the other name too.
    const int32_t again = start_ok(other);
    ASSERT_NE(again, 0);
    ASSERT_EQ(kavrix_stop(again, nullptr), 0);
    if (other != first) unlink(other.c_str());
  }
}

TEST_F(RecordingPaths, AFileNotWrittenYetIsClaimedByItsName) {
  // The worker has not made the file yet: the names alone must tell.
  kavrix_test::HeldWorkers held;
  const std::string first = dir_.file("later.mp4");
  const int32_t writer = start_ok(first);
  ASSERT_NE(writer, 0);
  struct stat st {};
  ASSERT_NE(stat(first.c_str(), &st), 0);
  expect_refused(dir_.file("sub/../later.mp4"), writer);
  const std::string dangling = dir_.file("sub/dangling.mp4");
  ASSERT_EQ(symlink("../later.mp4", dangling.c_str()), 0);
  expect_refused(dangling, writer);
  {
    kavrix_test::ScopedCwd cwd(dir_.file("sub"));
    expect_refused("../later.mp4", writer);
  }
  // Another name in the same folder is free.
  const int32_t beside = start_ok(dir_.file("beside.mp4"));
  EXPECT_NE(beside, 0);
}

TEST_F(RecordingPaths, AGifJobClaimsItsIntermediateFileAndItsGif) {
  const std::string gif = dir_.file("a.gif");
  const int32_t writer = start_ok(gif, kSmallGif);
  ASSERT_NE(writer, 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(writer, 1));
  expect_refused(gif, writer, kSmallGif);
  // Its intermediate file, under the fresh name it was made with.
  const std::string temp = kavrix::g_jobs[writer - 1].temp_path;
  ASSERT_EQ(temp.rfind(dir_.path() + "/", 0), 0u) << temp;
  expect_refused(dir_.file("sub/../" + temp.substr(dir_.path().size() + 1)), writer);
  // A GIF job's GIF may be the file that a plain job writes.
  const std::string plain = dir_.file("b.mp4");
  const int32_t other = start_ok(plain);
  ASSERT_NE(other, 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(other, 1));
  expect_refused(dir_.file("b.mp4"), other, kSmallGif);  // its GIF is b.mp4
}

}  // namespace
