// Pause and resume, chapter marks and frame times of recordings of the test
// pattern, read back from the files; and the codes of calls that cannot be
// served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "kavrix.h"
#include "media_probe.h"
#include "record/job_table.h"
#include "recording_jobs.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

constexpr int kFps = 20;

double number_after(const std::string& report, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = report.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + needle.size(), nullptr);
}

std::string status_of(int32_t job) {
  const char* report = nullptr;
  if (kavrix_status(job, &report) != 0) return "";
  return report;
}

int64_t frames_of(int32_t job) { return kavrix::g_jobs[job - 1].frames.load(); }

struct ReadChapter {
  double start_s, end_s;
  std::string title;
};

std::vector<ReadChapter> chapters_of(const std::string& path) {
  std::vector<ReadChapter> out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
  (void)avformat_find_stream_info(ctx, nullptr);
  for (unsigned i = 0; i < ctx->nb_chapters; ++i) {
    const AVChapter* c = ctx->chapters[i];
    const AVDictionaryEntry* title = av_dict_get(c->metadata, "title", nullptr, 0);
    out.push_back({static_cast<double>(c->start) * av_q2d(c->time_base),
                   static_cast<double>(c->end) * av_q2d(c->time_base),
                   title ? title->value : ""});
  }
  avformat_close_input(&ctx);
  return out;
}

std::string start_options(const std::string& more = "") {
  return "{\"test_pattern\":true,\"fps\":" + std::to_string(kFps) +
         ",\"region\":{\"x\":0,\"y\":0,\"w\":160,\"h\":120}" + more + "}";
}

class RecordingControls : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
  kavrix_test::TempDir dir_;
};

// A pause leaves no gap: picture k of the file is picture k of the pattern
// at k / fps, the file and the report last the recorded time only, and the
// status says paused, with an elapsed time that stands still meanwhile.
TEST_F(RecordingControls, APauseLeavesNoGapInAnyContainer) {
  for (const char* name : {"p.mp4", "p.mov", "p.mkv", "p.webm"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), start_options().c_str(), &job), 0) << kavrix_last_error();
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 8));
    ASSERT_EQ(kavrix_pause(job), 0) << kavrix_last_error();
    const auto paused_at = std::chrono::steady_clock::now();
    const std::string first = status_of(job);
    EXPECT_NE(first.find("\"paused\":true"), std::string::npos) << first;
    // Whatever the worker took before it saw the pause, it takes nothing
    // once it has.
    const int64_t frames = frames_of(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string second = status_of(job);
    EXPECT_LE(frames_of(job), frames + 1);
    EXPECT_EQ(number_after(first, "elapsed_s"), number_after(second, "elapsed_s"));
    ASSERT_EQ(kavrix_resume(job), 0) << kavrix_last_error();
    const double paused_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - paused_at).count();
    EXPECT_EQ(status_of(job).find("\"paused\""), std::string::npos);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, frames_of(job) + 8));
    const char* stopped = nullptr;
    ASSERT_EQ(kavrix_stop(job, &stopped), 0);
    const std::string report = stopped;
    SCOPED_TRACE(report);
    const double duration = number_after(report, "duration_s");
    const double taken = number_after(report, "frames");
    // No slot went empty: the time line is the pictures.
    EXPECT_NEAR(duration, taken / kFps, 0.006);
    EXPECT_EQ(number_after(report, "dropped_frames"), 0);

    const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    EXPECT_NEAR(probed.duration_s, duration, 0.06);
    const std::vector<kavrix_test::DecodedPicture> pictures = kavrix_test::decode_video(path, 500);
    ASSERT_EQ(static_cast<double>(pictures.size()), taken);
    for (size_t k = 0; k < pictures.size(); ++k) {
      const kavrix_test::DecodedPicture& p = pictures[k];
      ASSERT_NEAR(p.pts_s, static_cast<double>(k) / kFps, 0.003) << "picture " << k;
      // Pattern picture k: red 7k (mod 256).
      ASSERT_NEAR(p.r(80, 60), (7 * k) % 256, 14) << "picture " << k;
    }
    // The pause is not in the file.
    EXPECT_LT(duration + paused_s * 0.8, taken / kFps + paused_s);
  }
}

// A paused job that is stopped finishes its file with what it took.
TEST_F(RecordingControls, AStopWhilePausedFinishesTheFile) {
  const std::string path = dir_.file("stopped.mp4");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), start_options().c_str(), &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 5));
  ASSERT_EQ(kavrix_pause(job), 0);
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  const std::string report = stopped;
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(static_cast<double>(probed.video()->packets), number_after(report, "frames"));
  EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
}

// Marks are chapters at the recorded time: the time line less the pauses,
// so a mark set while paused lands where the recording goes on.
TEST_F(RecordingControls, MarksAreChaptersAtTheRecordedTime) {
  const struct {
    const char* name;
    bool chapter_track;  // MP4, MOV: a track of chapters that starts with the file
  } files[] = {{"m.mp4", true}, {"m.mov", true}, {"m.mkv", false}, {"m.webm", false}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir_.file(f.name);
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), start_options().c_str(), &job), 0);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 6));
    // Between the recorded times before and after the call.
    const double before = number_after(status_of(job), "elapsed_s");
    ASSERT_EQ(kavrix_mark(job, "first \xC3\xA9tape"), 0) << kavrix_last_error();
    const double after = number_after(status_of(job), "elapsed_s");
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, frames_of(job) + 6));
    ASSERT_EQ(kavrix_pause(job), 0);
    const double at_pause = number_after(status_of(job), "elapsed_s");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kavrix_mark(job, "while paused"), 0);
    // At the same recorded time: Matroska's readers would drop a chapter
    // that starts where the one before does.
    ASSERT_EQ(kavrix_mark(job, "and again"), 0);
    ASSERT_EQ(kavrix_resume(job), 0);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, frames_of(job) + 6));
    const char* stopped = nullptr;
    ASSERT_EQ(kavrix_stop(job, &stopped), 0);
    const std::string report = stopped;
    SCOPED_TRACE(report);
    EXPECT_EQ(number_after(report, "marks"), 3);

    std::vector<ReadChapter> chapters = chapters_of(path);
    // MP4's chapter track starts with the file: an untitled chapter runs up
    // to the first mark.
    if (f.chapter_track) {
      ASSERT_EQ(chapters.size(), 4u);
      EXPECT_EQ(chapters[0].title, "");
      EXPECT_EQ(chapters[0].start_s, 0);
      EXPECT_NEAR(chapters[0].end_s, chapters[1].start_s, 0.002);
      chapters.erase(chapters.begin());
    }
    ASSERT_EQ(chapters.size(), 3u);
    const double frame = 1.0 / kFps;
    EXPECT_EQ(chapters[0].title, "first \xC3\xA9tape");
    EXPECT_GE(chapters[0].start_s, before - frame - 0.01);
    EXPECT_LE(chapters[0].start_s, after + frame + 0.01);
    EXPECT_EQ(chapters[1].title, "while paused");
    EXPECT_NEAR(chapters[1].start_s, at_pause, frame + 0.01);
    EXPECT_NEAR(chapters[0].end_s, chapters[1].start_s, 0.002);
    EXPECT_EQ(chapters[2].title, "and again");
    EXPECT_GT(chapters[2].start_s, chapters[1].start_s);
    EXPECT_NEAR(chapters[2].start_s, chapters[1].start_s, 0.002);
    EXPECT_NEAR(chapters[2].end_s, number_after(report, "duration_s"), frame + 0.01);
  }
}

// One line per picture, in order, each with its slot, its time on both
// clocks, and nothing repeated for the pattern, which changes every picture.
TEST_F(RecordingControls, FrameTimesHaveALinePerPicture) {
  const std::string path = dir_.file("t.mkv");
  int32_t job = 0;
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(kavrix_start(path.c_str(), start_options(",\"frame_times\":true").c_str(), &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 12));
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  const auto after = std::chrono::system_clock::now();
  const std::string report = stopped;
  std::ifstream in(path + ".frames.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  int64_t n = 0;
  double last_mono = 0;
  const double lo = std::chrono::duration<double, std::nano>(before.time_since_epoch()).count();
  const double hi = std::chrono::duration<double, std::nano>(after.time_since_epoch()).count();
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    EXPECT_EQ(number_after(line, "frame"), n);
    EXPECT_EQ(number_after(line, "slot"), n);
    EXPECT_NEAR(number_after(line, "pts_s"), static_cast<double>(n) / kFps, 1e-6);
    const double mono = number_after(line, "monotonic_ns");
    EXPECT_GT(mono, last_mono);
    last_mono = mono;
    const double real = number_after(line, "realtime_ns");
    EXPECT_GE(real, lo - 1e9);
    EXPECT_LE(real, hi + 1e9);
    EXPECT_NE(line.find("\"repeat\":false"), std::string::npos);
    EXPECT_EQ(number_after(line, "dropped_before"), 0);
    ++n;
  }
  EXPECT_EQ(static_cast<double>(n), number_after(report, "frames"));
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok);
  EXPECT_EQ(probed.video()->packets, n);
}

// Each call that cannot be served has its own code, and changes nothing.
TEST_F(RecordingControls, CallsThatCannotBeServedGetTheirCodes) {
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir_.file("c.mkv").c_str(), start_options().c_str(), &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  // A job whose file cannot be written ends on its own.
  int32_t failed = 0;
  ASSERT_EQ(kavrix_start(dir_.file("no-such-folder/c.mkv").c_str(), start_options().c_str(),
                         &failed),
            0);
  ASSERT_TRUE(kavrix_test::wait_until(
      [&] { return kavrix::g_jobs[failed - 1].finished.load() != 0; }));
  const char* out = nullptr;
  const struct {
    const char* what;
    int32_t rc;
    int32_t expected;
  } cases[] = {
      {"resume of a running job", kavrix_resume(job), KAVRIX_E_STATE},
      {"pause", kavrix_pause(job), KAVRIX_OK},
      {"pause again", kavrix_pause(job), KAVRIX_E_STATE},
      {"resume", kavrix_resume(job), KAVRIX_OK},
      {"mark without a title", kavrix_mark(job, nullptr), KAVRIX_E_ARGUMENT},
      {"mark with an empty title", kavrix_mark(job, ""), KAVRIX_E_ARGUMENT},
      {"save of a job without a replay", kavrix_save_replay(job, dir_.file("r.mp4").c_str(), &out),
       KAVRIX_E_NO_REPLAY},
      {"save without a path", kavrix_save_replay(job, nullptr, &out), KAVRIX_E_ARGUMENT},
      {"pause of no job", kavrix_pause(99), KAVRIX_E_ARGUMENT},
      {"mark of no job", kavrix_mark(0, "x"), KAVRIX_E_ARGUMENT},
      {"pause of an ended job", kavrix_pause(failed), KAVRIX_E_NOT_RUNNING},
      {"mark of an ended job", kavrix_mark(failed, "x"), KAVRIX_E_NOT_RUNNING},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(access(dir_.file("r.mp4").c_str(), F_OK), -1);
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  EXPECT_EQ(std::string(stopped).find("\"marks\""), std::string::npos) << stopped;
  EXPECT_EQ(kavrix_resume(job), KAVRIX_E_ARGUMENT) << "a stopped job is no job";
}

}  // namespace
