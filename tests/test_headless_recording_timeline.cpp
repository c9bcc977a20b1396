// The video's time line follows the clock when the worker falls behind: the
// file lasts as long as the recording ran, the stop report says so, the
// silence fills the same time line, and the GIF keeps it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "record/capture_loop.h"
#include "record/job_table.h"
#include "kavrix.h"
#include "common/monotonic_clock.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::probe_media;
using kavrix_test::TempDir;

// Holds the worker for `stall_ms` after each picture whose number is a
// multiple of `stall_every` (from picture 1 on, and below `stall_before`), as
// a machine that cannot keep up would.
constexpr int64_t kStallForGood = INT64_MAX;
std::atomic<int64_t> g_stall_every{0};
std::atomic<int64_t> g_stall_ms{0};
std::atomic<int64_t> g_stall_before{kStallForGood};

void stall_some_pictures(const kavrix::RecordingJob&, int64_t frame) {
  const int64_t every = g_stall_every.load();
  if (every > 0 && frame > 0 && frame % every == 0 && frame < g_stall_before.load()) {
    kavrix_test::sleep_for_ms(g_stall_ms.load());
  }
}

double number_after(const std::string& report, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = report.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + needle.size(), nullptr);
}

struct Recorded {
  std::string report;
  int64_t frames = 0;
  int64_t dropped = 0;
  int64_t timeline = 0;
  double wall_s = 0;  // from the start of capture to the stop request
};

class RecordingTimeline : public ::testing::Test {
 protected:
  void SetUp() override { kavrix::g_picture_sent_hook = &stall_some_pictures; }
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    kavrix::g_picture_sent_hook = nullptr;
    g_stall_every = 0;
    g_stall_before = kStallForGood;
  }

  // Records into every one of `paths` at once (at most eight) until each has
  // `frames` pictures, then stops them one after another.
  std::vector<Recorded> record_together(const std::vector<std::string>& paths,
                                        const char* options, int64_t frames) {
    const std::vector<int32_t> jobs =
        kavrix_test::start_jobs_together(paths, options, frames, 120000);
    std::vector<Recorded> out(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (jobs[i] == 0) continue;
      Recorded& r = out[i];
      const kavrix::RecordingJob& slot = kavrix::g_jobs[jobs[i] - 1];
      r.wall_s = static_cast<double>(kavrix::now_ms() - slot.start_ms.load()) / 1000.0;
      const char* report = nullptr;
      EXPECT_EQ(kavrix_stop(jobs[i], &report), 0);
      r.report = report ? report : "";
      r.frames = slot.frames.load();
      r.dropped = slot.dropped_frames.load();
      r.timeline = slot.timeline_frames.load();
    }
    return out;
  }

  // Records until `frames` pictures are in, then stops.
  Recorded record(const std::string& path, const char* options, int64_t frames) {
    return record_together({path}, options, frames)[0];
  }

  TempDir dir_;
};

TEST_F(RecordingTimeline, StalledWorkerGivesUpSlotsAndTheFileKeepsTheClocksLength) {
  // At 30 fps (limit 99 ms) a stall of 400 ms every 8 pictures gives up
  // about 12 slots each time.
  // Both record side by side, and either may go on past its 26 pictures
  // until its stop comes: no stall follows picture 25, so that the stop
  // still falls between pictures.
  g_stall_every = 8;
  g_stall_ms = 400;
  g_stall_before = 26;
  const double fps = 30;
  const char* const names[] = {"stalled.mp4", "stalled.mkv"};
  std::vector<std::string> paths;
  for (const char* name : names) paths.push_back(dir_.file(name));
  const std::vector<Recorded> recorded =
      record_together(paths, "{\"fps\":30,\"region\":{\"w\":64,\"h\":48}}", 26);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string& path = paths[i];
    const Recorded& r = recorded[i];
    ASSERT_GE(r.frames, 26);
    EXPECT_GE(r.dropped, 3 * 9) << "three stalls, each well past the lag limit";
    EXPECT_EQ(r.frames + r.dropped, r.timeline) << "every slot is a picture or a dropped one";

    const auto probed = probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, r.frames);
    const double length = probed.video()->end_s;
    EXPECT_NEAR(length, r.timeline / fps, 1.01 / fps);
    // The report's duration is the file's length, to one frame (and its two
    // decimals).
    EXPECT_NEAR(number_after(r.report, "duration_s"), length, 1 / fps + 0.005) << r.report;
    EXPECT_EQ(number_after(r.report, "frames"), static_cast<double>(r.frames));
    EXPECT_EQ(number_after(r.report, "dropped_frames"), static_cast<double>(r.dropped));
    // As long as the recording ran (the stop waits for the picture in hand).
    EXPECT_NEAR(length, r.wall_s, 0.4) << "recorded for " << r.wall_s << " s";

    // The silence fills the skipped slots too.
    ASSERT_NE(probed.audio(), nullptr);
    EXPECT_NEAR(probed.audio()->end_s, length, 3 * 1024 / 44100.0);
  }
}

TEST_F(RecordingTimeline, PatternCountsPicturesNotSlots) {
  g_stall_every = 4;
  g_stall_ms = 300;
  const std::string path = dir_.file("pattern.mkv");
  const Recorded r = record(path, "{\"fps\":30,\"region\":{\"w\":64,\"h\":32}}", 12);
  ASSERT_GT(r.dropped, 0);
  const auto pictures = kavrix_test::decode_video(path, 12);
  ASSERT_EQ(pictures.size(), 12u);
  for (int n : {3, 5, 9, 11}) {
    // Red is 7n for picture n, whatever slot it took.
    EXPECT_NEAR(pictures[static_cast<size_t>(n)].r(32, 16), 7 * n, 24) << "picture " << n;
  }
}

TEST_F(RecordingTimeline, GifLastsAsLongAsTheTimeLine) {
  g_stall_every = 5;
  g_stall_ms = 500;
  const std::string path = dir_.file("stalled.gif");
  const Recorded r = record(path, "{\"gif\":true,\"fps\":10,\"region\":{\"w\":32,\"h\":32}}", 16);
  ASSERT_GT(r.dropped, 0);
  const auto probed = probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->codec, "gif");
  EXPECT_NEAR(probed.video()->end_s, r.timeline / 10.0, 0.1 + 0.011) << r.report;
  EXPECT_NEAR(number_after(r.report, "duration_s"), probed.video()->end_s, 0.1 + 0.011);
}

TEST_F(RecordingTimeline, OverloadedRecordingStillLastsAsLongAsItRan) {
  // No seam: 3840x2160 at 120 fps is more than one worker can draw, convert
  // and encode. On a machine that does keep up, nothing is dropped and the
  // length is right all the same.
  const std::string path = dir_.file("heavy.mp4");
  const Recorded r = record(path, "{\"fps\":120,\"region\":{\"w\":3840,\"h\":2160}}", 12);
  ASSERT_GE(r.frames, 12);
  const auto probed = probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  const double length = probed.video()->end_s;
  EXPECT_EQ(r.frames + r.dropped, r.timeline);
  EXPECT_NEAR(length, r.timeline / 120.0, 1.01 / 120.0);
  EXPECT_NEAR(number_after(r.report, "duration_s"), length, 1 / 120.0 + 0.005) << r.report;
  // Loosely: the stop waits for the picture in hand, which may take long on
  // a loaded machine; a time line of picture numbers would be a fraction.
  EXPECT_LE(length, r.wall_s + 0.05) << "recorded for " << r.wall_s << " s";
  EXPECT_GE(length, 0.6 * r.wall_s - 0.3) << "recorded for " << r.wall_s << " s, " << r.frames
                                          << " pictures, " << r.dropped << " dropped";
}

}  // namespace
