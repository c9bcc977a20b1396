// What a stopped recording leaves: a regular MP4 / MOV with its index in
// front, lengths that match the report in every container, the silent track
// ending with the last picture, key pictures close enough to seek and cut,
// and GIFs whose delays browsers play at real speed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/process_resources.h"
#include "support/recording_jobs.h"
#include "support/recordings_side_by_side.h"
#include "support/temp_dir.h"
#include "kavrix.h"
#include "record/mp4_finishing.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

double number_after(const std::string& report, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = report.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + needle.size(), nullptr);
}

struct Stopped {
  std::string report;
  int64_t timeline = 0;  // slots up to the last picture's
};

// A recording of `frames` pictures of a small region at `fps`.
kavrix_test::SideBySideRecording clip(const std::string& path, int fps, int64_t frames,
                                      const char* extra = "") {
  kavrix_test::SideBySideRecording r;
  r.path = path;
  r.options = "{\"fps\":" + std::to_string(fps) + ",\"region\":{\"w\":160,\"h\":120}" +
              extra + "}";
  r.frames = frames;
  return r;
}

// Records the clips side by side, at most `at_once` of them at a time still
// short of their pictures, each until it has them; what each stop left, in
// the clips' order.
std::vector<Stopped> record_together(std::vector<kavrix_test::SideBySideRecording> clips,
                                     int at_once = kavrix::MAX_JOBS) {
  kavrix_test::record_side_by_side(clips, at_once, 120000);
  std::vector<Stopped> stopped;
  for (const kavrix_test::SideBySideRecording& r : clips) {
    SCOPED_TRACE(r.path);
    stopped.push_back({r.report, r.timeline});
    EXPECT_EQ(r.start_code, 0) << r.start_error;
    if (r.start_code != 0) continue;
    EXPECT_TRUE(r.got_frames) << (r.ended_on_its_own ? "the worker ended" : "timed out");
    EXPECT_EQ(r.stop_code, 0);
  }
  return stopped;
}

// Records `frames` pictures of a small region at `fps`, then stops.
Stopped record(const std::string& path, int fps, int64_t frames, const char* extra = "") {
  return record_together({clip(path, fps, frames, extra)}, 1).front();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names = kavrix_test::list_directory(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class FinishedFiles : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
  TempDir dir_;
};

TEST_F(FinishedFiles, Mp4AndMovAreRegularWithTheIndexInFront) {
  const char* const names[] = {"a.mp4", "a.mov"};
  // Past two fragments, so that there was something to join.
  std::vector<kavrix_test::SideBySideRecording> clips;
  for (const char* name : names) clips.push_back(clip(dir_.file(name), 30, 80));
  const std::vector<Stopped> stopped = record_together(clips);
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = dir_.file(names[i]);
    const Stopped& s = stopped[i];
    const std::vector<std::string> boxes = kavrix_test::top_level_boxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mfra"), 0);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index comes before the media data";

    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(static_cast<double>(probed.video()->packets), number_after(s.report, "frames"));
    EXPECT_NEAR(probed.duration_s, number_after(s.report, "duration_s"), 0.005 + 0.001);
    // The report measures the finished file.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NEAR(number_after(s.report, "size_mb"), static_cast<double>(st.st_size) / (1 << 20),
                0.005);
    EXPECT_EQ((st.st_mode & 0777), 0666 & ~[] {
      const mode_t m = umask(0);
      umask(m);
      return m;
    }()) << "the finished file keeps the mode a new file gets";
  }
  // Nothing of the finishing is left beside the files.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a.mov", "a.mp4"}));
}

TEST_F(FinishedFiles, LengthAndSilentTrackEndWithTheLastPicture) {
  // The track ends at or before the last picture's end, and less than one
  // AAC frame (1024 samples) before it; the file's length is the report's,
  // within 1 ms and the container's rounding (Matroska keeps whole ms).
  const double aac_frame = 1024 / 44100.0;
  struct Container {
    const char* name;
    double tolerance;
  };
  struct Case {
    Container container;
    int fps;
    std::string path;
  };
  std::vector<Case> cases;
  std::vector<kavrix_test::SideBySideRecording> clips;
  for (const Container& c : {Container{"e.mp4", 0.001}, Container{"e.mov", 0.001},
                             Container{"e.mkv", 0.002}}) {
    for (int fps : {24, 30, 60}) {
      cases.push_back({c, fps, dir_.file(std::to_string(fps) + c.name)});
      clips.push_back(clip(cases.back().path, fps, fps + fps / 3));
    }
  }
  const std::vector<Stopped> stopped = record_together(clips);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Container& c = cases[i].container;
    const int fps = cases[i].fps;
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(fps) + " fps");
    const Stopped& s = stopped[i];
    const double video_end = static_cast<double>(s.timeline) / fps;
    const double tolerance = c.tolerance + 1e-9;
    const auto probed = kavrix_test::probe_media(cases[i].path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    ASSERT_NE(probed.audio(), nullptr);
    EXPECT_NEAR(probed.video()->end_s, video_end, tolerance);
    EXPECT_LE(probed.audio()->end_s, video_end + tolerance);
    EXPECT_GT(probed.audio()->end_s, video_end - aac_frame - tolerance);
    EXPECT_NEAR(probed.duration_s, video_end, tolerance);
    // The report gives two decimals.
    EXPECT_NEAR(number_after(s.report, "duration_s"), video_end, 0.005 + 1e-9);
  }
}

TEST_F(FinishedFiles, KeyPicturesAtMostTwoSecondsApart) {
  const char* const names[] = {"k.mp4", "k.mkv"};
  std::vector<kavrix_test::SideBySideRecording> clips;
  for (const char* name : names) clips.push_back(clip(dir_.file(name), 30, 165));  // 5.5 s
  record_together(clips);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    const std::vector<double>& keys = probed.video()->key_times;
    ASSERT_FALSE(keys.empty());
    EXPECT_NEAR(keys.front(), 0, 0.001);
    std::vector<double> ends = keys;
    ends.push_back(probed.video()->end_s);
    for (size_t i = 1; i < ends.size(); ++i) {
      EXPECT_LE(ends[i] - ends[i - 1], 2.0 + 0.001) << "after the key picture at " << ends[i - 1];
    }
  }
}

TEST_F(FinishedFiles, GifDelaysPlayAtRealSpeed) {
  // Browsers show a delay below 2 hundredths as 10: a recording above 50 fps
  // is converted at 50, every delay 2; slower ones keep their own rate.
  struct Case {
    int fps;
    int min_delay, max_delay;
  };
  const Case cases[] = {{60, 2, 2}, {30, 3, 4}, {50, 2, 2}};
  const auto gif_clip = [&](const Case& c) {
    const std::string path = dir_.file("g" + std::to_string(c.fps) + ".gif");
    return clip(path, c.fps, c.fps * 2, ",\"gif\":true");
  };
  const auto dropped = [](const Stopped& s) {
    return number_after(s.report, "dropped_frames") > 0;
  };
  // The conversion runs in the stop, one at a time, and takes about as long
  // as the clip: a job still recording meanwhile would only grow, and its
  // own conversion with it. So one records while the one before converts.
  std::vector<kavrix_test::SideBySideRecording> clips;
  for (const Case& c : cases) clips.push_back(gif_clip(c));
  std::vector<Stopped> stopped = record_together(clips, 1);
  // A slot given up on a busy machine would make one delay longer: such a
  // run is recorded again, on its own.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].fps) + " fps");
    for (int again = 0; again < 3 && dropped(stopped[i]); ++again) {
      stopped[i] = record_together({gif_clip(cases[i])}, 1).front();
    }
  }
  bool dropping = false;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Stopped& s = stopped[i];
    SCOPED_TRACE(std::to_string(c.fps) + " fps");
    if (dropped(s)) {
      dropping = true;
      continue;
    }
    const std::vector<int> delays = kavrix_test::gif_delays(clips[i].path);
    ASSERT_GT(delays.size(), 10u) << s.report;
    int total = 0;
    for (int d : delays) {
      EXPECT_GE(d, c.min_delay);
      EXPECT_LE(d, c.max_delay);
      total += d;
    }
    // As long as the recording, to a picture or two.
    const double length = static_cast<double>(s.timeline) / c.fps;
    EXPECT_NEAR(total / 100.0, length, 2.0 / c.fps + 0.04) << delays.size() << " delays";
  }
  if (dropping) GTEST_SKIP() << "the machine drops frames";
}

TEST_F(FinishedFiles, ALinkStaysALinkToTheFinishedFile) {
  const std::string real = dir_.file("real.mp4");
  const std::string link = dir_.file("link.mp4");
  { std::ofstream(real) << "old"; }
  ASSERT_EQ(symlink("real.mp4", link.c_str()), 0);
  record(link, 30, 40);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::vector<std::string> boxes = kavrix_test::top_level_boxes(real);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"link.mp4", "real.mp4"}));
}

TEST_F(FinishedFiles, OnlyTheRecordingsOwnFileIsFinished) {
  // A second name for the file would keep the fragments while the other got
  // the new file: with a hard link the file stays fragmented, under both.
  const std::string path = dir_.file("linked.mp4");
  const std::string other = dir_.file("other-name.mp4");
  { std::ofstream(path) << "old"; }
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  // A file put at the name while recording is not the recording: it is left
  // alone, and the recording, moved away, stays as written. Both recordings
  // run at the same time.
  const std::string named = dir_.file("moved.mp4");
  const std::string moved = dir_.file("moved-away.mp4");
  const char* options = "{\"fps\":30,\"region\":{\"w\":160,\"h\":120}}";
  int32_t linked_job = 0;
  EXPECT_EQ(kavrix_start(path.c_str(), options, &linked_job), 0) << kavrix_last_error();
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(named.c_str(), options, &job), 0) << kavrix_last_error();
  if (linked_job != 0) {
    EXPECT_TRUE(kavrix_test::wait_for_frames(linked_job, 40, 120000));
  }
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 40));
  ASSERT_EQ(rename(named.c_str(), moved.c_str()), 0);
  { std::ofstream(named) << "a file of the user's"; }
  if (linked_job != 0) {
    EXPECT_EQ(kavrix_stop(linked_job, nullptr), 0);
  }
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);

  struct stat a, b;
  ASSERT_EQ(stat(path.c_str(), &a), 0);
  ASSERT_EQ(stat(other.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  std::vector<std::string> boxes = kavrix_test::top_level_boxes(path);
  EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_TRUE(kavrix_test::probe_media(path).ok);

  std::ifstream in(named);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "a file of the user's");
  boxes = kavrix_test::top_level_boxes(moved);
  EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_TRUE(kavrix_test::probe_media(moved).ok);
  for (const std::string& name : names_in(dir_.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST_F(FinishedFiles, TheMp4KinFinishOthersKeepTheirOwnLayout) {
  // .m4v and .3gp finish like .mp4; .ismv and .f4v are written as before.
  struct Case {
    const char* name;
    bool regular;
  };
  const Case cases[] = {{"a.m4v", true}, {"a.3gp", true}, {"a.ismv", false}, {"a.f4v", false}};
  std::vector<kavrix_test::SideBySideRecording> clips;
  for (const Case& c : cases) clips.push_back(clip(dir_.file(c.name), 30, 45));
  const std::vector<Stopped> stopped = record_together(clips);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    const Stopped& s = stopped[i];
    const auto probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(static_cast<double>(probed.video()->packets), number_after(s.report, "frames"));
    if (c.regular) {
      const std::vector<std::string> boxes = kavrix_test::top_level_boxes(path);
      EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
      EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"),
                std::find(boxes.begin(), boxes.end(), "mdat"));
    }
  }
}

TEST(Mp4Finishing, WhatCannotBeFinishedIsLeftAsItIs) {
  TempDir dir;
  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  ASSERT_NE(mp4, nullptr);
  const std::string garbage = dir.file("garbage.mp4");
  { std::ofstream(garbage) << "not an MP4 file at all"; }
  struct stat st;
  ASSERT_EQ(stat(garbage.c_str(), &st), 0);
  const kavrix::FileIdentity garbage_id{st.st_dev, st.st_ino};
  EXPECT_LT(kavrix::finish_fragmented_file(garbage.c_str(), mp4, 1024, garbage_id), 0);
  EXPECT_LT(kavrix::finish_fragmented_file(dir.file("missing.mp4").c_str(), mp4, 1024, {}), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_LT(kavrix::finish_fragmented_file(dir.path().c_str(), mp4, 1024, {st.st_dev, st.st_ino}),
            0);  // a directory
  std::ifstream in(garbage);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not an MP4 file at all");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"garbage.mp4"}));
}

}  // namespace
