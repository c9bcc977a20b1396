// The replay buffer of a recording ("replay_s") and kavrix_save_replay,
// without an X server: what a save writes in each container, while the job
// goes on, the memory the buffer holds, a job that records into memory
// alone, and the calls that fail.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "common/file_size.h"
#include "kavrix.h"
#include "record/job_table.h"
#include "record/recording_worker.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

constexpr int kFps = 30;
constexpr double kKeyInterval = 2.0;  // the longest stretch between key pictures
constexpr double kFrame = 1.0 / kFps;

std::string replay_options(int seconds, const char* extra = "") {
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"test_pattern\":true,\"fps\":%d,\"region\":{\"w\":64,\"h\":64},"
                "\"replay_s\":%d%s}",
                kFps, seconds, extra);
  return text;
}

// Waits until the job's time line holds `seconds`.
bool wait_for_recorded(int32_t handle, double seconds) {
  const kavrix::RecordingJob& job = kavrix::g_jobs[handle - 1];
  const int64_t slots = static_cast<int64_t>(std::ceil(seconds * kFps));
  kavrix_test::wait_until(
      [&] { return job.timeline_frames.load() >= slots || job.finished.load(); },
      std::chrono::seconds(60), std::chrono::milliseconds(5));
  return job.timeline_frames.load() >= slots;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SaveReport {
  bool ok = false;
  std::string output;
  double size_mb = -1, duration_s = -1;
  int64_t frames = -1;
};

SaveReport parse_save_report(const char* json) {
  SaveReport r;
  rapidjson::Document doc;
  doc.Parse(json);
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 4) return r;
  if (!doc.HasMember("output") || !doc["output"].IsString() || !doc.HasMember("size_mb") ||
      !doc.HasMember("duration_s") || !doc.HasMember("frames") || !doc["frames"].IsInt64()) {
    return r;
  }
  r.output = doc["output"].GetString();
  r.size_mb = doc["size_mb"].GetDouble();
  r.duration_s = doc["duration_s"].GetDouble();
  r.frames = doc["frames"].GetInt64();
  r.ok = true;
  return r;
}

class Replay : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  int32_t start_ok(const std::string& path, const std::string& options) {
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(path.c_str(), options.c_str(), &job), 0) << kavrix_last_error();
    return job;
  }

  // Saves the job's replay into `path` and checks the file against the
  // report and the replay's length `seconds`: it opens, starts at 0 on a key
  // picture, and lasts `seconds` give or take one key interval. An empty
  // `codec`: VP8 or VP9.
  void expect_whole_save(int32_t job, const std::string& path, int seconds, const char* codec,
                         SaveReport* out = nullptr) {
    SCOPED_TRACE(path);
    const char* json = nullptr;
    ASSERT_EQ(kavrix_save_replay(job, path.c_str(), &json), 0) << kavrix_last_error();
    ASSERT_NE(json, nullptr);
    const SaveReport report = parse_save_report(json);
    ASSERT_TRUE(report.ok) << json;
    EXPECT_EQ(report.output, path);
    EXPECT_NEAR(report.size_mb, kavrix::megabytes(kavrix::file_size_of(path.c_str())), 0.006);
    EXPECT_GE(report.duration_s, seconds - kFrame) << json;
    EXPECT_LE(report.duration_s, seconds + kKeyInterval + 2 * kFrame) << json;

    const kavrix_test::ProbedFile probe = kavrix_test::probe_media(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    const kavrix_test::ProbedStream* video = probe.video();
    ASSERT_NE(video, nullptr);
    if (codec[0]) {
      EXPECT_EQ(video->codec, codec);
    } else {
      EXPECT_TRUE(video->codec == "vp8" || video->codec == "vp9") << video->codec;
    }
    EXPECT_EQ(video->packets, report.frames);
    ASSERT_FALSE(video->key_times.empty());
    EXPECT_NEAR(video->key_times.front(), 0.0, 1e-3);
    EXPECT_NEAR(video->end_s, report.duration_s, kFrame + 0.01);
    EXPECT_NEAR(probe.duration_s, report.duration_s, 0.15);
    // The sound of the same stretch: it begins with the pictures.
    const kavrix_test::ProbedStream* audio = probe.audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_GT(audio->end_s, report.duration_s - 0.3);

    const std::vector<kavrix_test::DecodedPicture> first = kavrix_test::decode_video(path, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].key);
    EXPECT_NEAR(first[0].pts_s, 0.0, 1e-3);
    const kavrix_test::DecodeCheck decoded = kavrix_test::decode_every_packet(path);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.failed, 0);
    if (out) *out = report;
  }

  TempDir dir_;
};

TEST_F(Replay, SavesWhileRecordingGiveTheLastSecondsInEachContainer) {
  constexpr int kSeconds = 2;
  const std::string own = dir_.file("own.mp4");
  const int32_t job = start_ok(own, replay_options(kSeconds));
  ASSERT_TRUE(wait_for_recorded(job, kSeconds + 2 * kKeyInterval + 0.5));

  struct Case {
    const char* name;
    bool index_in_front;  // a regular MP4 / MOV file: its index before the media
  };
  for (const Case& c : {Case{"r.mp4", true}, Case{"r.mov", true}, Case{"r.mkv", false},
                        Case{"UPPER.MKV", false}}) {
    const std::string path = dir_.file(c.name);
    expect_whole_save(job, path, kSeconds, "h264");
    if (c.index_in_front) {
      const std::vector<std::string> boxes = kavrix_test::top_level_boxes(path);
      const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
      const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
      ASSERT_NE(moov, boxes.end()) << c.name;
      ASSERT_NE(mdat, boxes.end()) << c.name;
      EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << c.name;
      EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end()) << c.name;
    }
  }
  // H.264 and AAC are no WebM: refused, and nothing is written.
  const std::string webm = dir_.file("r.webm");
  EXPECT_EQ(kavrix_save_replay(job, webm.c_str(), nullptr), KAVRIX_E_WRITE);
  EXPECT_NE(std::strstr(kavrix_last_error(), "the replay's codecs do not fit WebM"), nullptr)
      << kavrix_last_error();
  EXPECT_FALSE(kavrix_test::file_exists(webm));

  // The job's own file went on regardless, from its start.
  const char* stop_json = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stop_json), 0);
  EXPECT_EQ(std::strstr(stop_json, "\"error\""), nullptr) << stop_json;
  const kavrix_test::ProbedFile probe = kavrix_test::probe_media(own);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_NE(probe.video(), nullptr);
  EXPECT_GT(probe.video()->end_s, kSeconds + 2 * kKeyInterval);
  // Nothing but the files asked for: no fresh names left behind.
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"UPPER.MKV", "own.mp4", "r.mkv", "r.mov", "r.mp4"}));
}

TEST_F(Replay, AWebmJobSavesWebmMatroskaAndMp4) {
  constexpr int kSeconds = 1;
  const int32_t job = start_ok(dir_.file("own.webm"), replay_options(kSeconds));
  ASSERT_TRUE(wait_for_recorded(job, kSeconds + kKeyInterval + 0.5));
  // MP4 takes VP9 and Opus too.
  for (const char* name : {"r.webm", "r.mkv", "r.mp4"}) {
    expect_whole_save(job, dir_.file(name), kSeconds, "");
  }
}

TEST_F(Replay, SavesInARowAndAtOnceEachHoldTheirLastSeconds) {
  constexpr int kSeconds = 1;
  const int32_t job = start_ok(dir_.file("own.mkv"), replay_options(kSeconds));
  ASSERT_TRUE(wait_for_recorded(job, kSeconds + kKeyInterval + 0.5));
  const kavrix::RecordingJob& record = kavrix::g_jobs[job - 1];

  SaveReport first, second;
  expect_whole_save(job, dir_.file("a.mp4"), kSeconds, "h264", &first);
  // Over the file of the first save: replaced by a whole one, later on.
  const int64_t before = record.timeline_frames.load();
  ASSERT_TRUE(wait_for_recorded(job, static_cast<double>(before) / kFps + 1.0));
  const std::string again = dir_.file("b.mp4");
  ASSERT_EQ(rename(dir_.file("a.mp4").c_str(), again.c_str()), 0);
  ASSERT_EQ(chmod(again.c_str(), 0640), 0);
  expect_whole_save(job, again, kSeconds, "h264", &second);
  struct stat st;
  ASSERT_EQ(stat(again.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file it replaced kept its permissions

  // Saves on several threads at once, each with its own file.
  std::vector<std::thread> savers;
  std::vector<int32_t> codes(3, 1);
  std::vector<std::string> errors(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    savers.emplace_back([&, i] {
      char report[kavrix::kReportSize] = {};
      char error[kavrix::kJobErrorSize] = {};
      const std::string path = dir_.file("t" + std::to_string(i) + ".mkv");
      codes[i] = kavrix::save_replay_of(kavrix::g_jobs[job - 1], path.c_str(), report,
                                        sizeof report, error, sizeof error);
      errors[i] = error;
    });
  }
  for (std::thread& t : savers) t.join();
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], 0) << errors[i];
    const kavrix_test::ProbedFile probe =
        kavrix_test::probe_media(dir_.file("t" + std::to_string(i) + ".mkv"));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_NE(probe.video(), nullptr);
    EXPECT_GE(probe.video()->end_s, kSeconds - kFrame);
    EXPECT_LE(probe.video()->end_s, kSeconds + kKeyInterval + 2 * kFrame);
  }
}

TEST_F(Replay, AJobOfAnEmptyPathRecordsIntoMemoryAlone) {
  constexpr int kSeconds = 1;
  kavrix_test::ScopedCwd cwd(dir_.path());
  // Two of them at once: an empty path names no file that they would share.
  const int32_t job = start_ok("", replay_options(kSeconds, ",\"frame_times\":true"));
  const int32_t other = start_ok("", replay_options(kSeconds));
  ASSERT_NE(job, 0);
  ASSERT_NE(other, 0);
  ASSERT_TRUE(wait_for_recorded(job, kSeconds + kKeyInterval + 0.5));

  const char* status = nullptr;
  ASSERT_EQ(kavrix_status(job, &status), 0);
  EXPECT_NE(std::strstr(status, "\"size_mb\":0.00,"), nullptr) << status;
  EXPECT_NE(std::strstr(status, "\"replay_mb\":"), nullptr) << status;
  EXPECT_GT(kavrix::g_jobs[job - 1].replay_bytes.load(), 0);

  expect_whole_save(job, dir_.file("saved.mp4"), kSeconds, "h264");
  // The replay of a job of an empty path is H.264 and AAC.
  EXPECT_EQ(kavrix_save_replay(job, "saved.webm", nullptr), KAVRIX_E_WRITE);

  const char* stop_json = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stop_json), 0);
  const std::string stop = stop_json;
  EXPECT_EQ(stop.rfind("{\"output\":\"\",\"size_mb\":0.00,\"duration_s\":", 0), 0u) << stop;
  EXPECT_EQ(stop.find("\"error\""), std::string::npos) << stop;
  ASSERT_EQ(kavrix_stop(other, &stop_json), 0);
  EXPECT_EQ(std::strstr(stop_json, "\"error\""), nullptr) << stop_json;
  // No file of their own, no frame times: only the save.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"saved.mp4"});
}

TEST_F(Replay, TheBufferHoldsNoMoreThanItsSecondsAndOneKeyInterval) {
  // A picture large enough for the encoder to spend its bit rate on the
  // moving pattern, recorded for several times the replay's length.
  constexpr int kSeconds = 1;
  constexpr int kKbps = 1000;
  char options[256];
  std::snprintf(options, sizeof options,
                "{\"test_pattern\":true,\"fps\":%d,\"region\":{\"w\":320,\"h\":240},"
                "\"bitrate_kbps\":%d,\"replay_s\":%d}",
                kFps, kKbps, kSeconds);
  const std::string own = dir_.file("own.mkv");
  const int32_t job = start_ok(own, options);
  const kavrix::RecordingJob& record = kavrix::g_jobs[job - 1];
  const double recorded = kSeconds + 3 * kKeyInterval;
  int64_t most = 0;
  kavrix_test::wait_until(
      [&] {
        most = std::max(most, record.replay_bytes.load());
        return record.timeline_frames.load() >= recorded * kFps || record.finished.load();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5));
  ASSERT_GE(record.timeline_frames.load(), recorded * kFps);
  const double file_rate = static_cast<double>(kavrix::file_size_of(own.c_str())) /
                           (static_cast<double>(record.timeline_frames.load()) / kFps);
  // A sanity bound from the bit rate, and a tighter one from the rate the
  // file shows, each with room for the packets' bookkeeping (video and
  // sound packets of the window, a kilobyte each at the most).
  const double window = kSeconds + kKeyInterval + 0.5;
  const double bookkeeping = window * (kFps + 44) * 1024;
  const double nominal_bound = 2.0 * kKbps * 1000 / 8 * window + bookkeeping;
  const double measured_bound = 1.25 * file_rate * window + bookkeeping;
  EXPECT_GT(most, 0);
  EXPECT_LE(most, nominal_bound);
  EXPECT_LE(most, measured_bound) << "file rate " << file_rate << " B/s";
  // What the buffer held while it was full, against the whole recording:
  // it was trimmed.
  EXPECT_LT(static_cast<double>(most), 0.8 * file_rate * record.timeline_frames.load() / kFps);
}

TEST_F(Replay, FailedSavesGiveTheirCodeAndLeaveNothing) {
  // Into memory alone: the file size limit below is for the saves only.
  const int32_t job = start_ok("", replay_options(1));
  int32_t plain = 0;
  ASSERT_EQ(kavrix_start(dir_.file("plain.mp4").c_str(),
                         "{\"test_pattern\":true,\"region\":{\"w\":32,\"h\":32}}", &plain),
            0);
  ASSERT_TRUE(wait_for_recorded(job, 0.5));
  const std::string file = dir_.file("file.txt");
  {
    std::ofstream(file) << "x";
  }
  ASSERT_EQ(mkdir(dir_.file("folder.mp4").c_str(), 0755), 0);

  struct Case {
    const char* label;
    int32_t job;
    const char* path;  // nullptr for null
    int32_t code;
    const char* message;
  };
  const std::string missing = dir_.file("missing/r.mp4");
  const std::string under_file = dir_.file("file.txt/r.mp4");
  const std::string folder = dir_.file("folder.mp4");
  const std::string avi = dir_.file("r.avi");
  const std::string no_extension = dir_.file("replay");
  const Case cases[] = {
      {"null path", job, nullptr, KAVRIX_E_ARGUMENT, "path pointer is NULL"},
      {"empty path", job, "", KAVRIX_E_ARGUMENT, "replay path cannot be empty"},
      {"unknown extension", job, avi.c_str(), KAVRIX_E_ARGUMENT, "use .mp4, .mov, .mkv or .webm"},
      {"no extension", job, no_extension.c_str(), KAVRIX_E_ARGUMENT, "use .mp4"},
      {"no replay", plain, avi.c_str(), KAVRIX_E_NO_REPLAY, "keeps no replay"},
      {"no such handle", 77, avi.c_str(), KAVRIX_E_ARGUMENT, "invalid job handle 77"},
      {"missing folder", job, missing.c_str(), KAVRIX_E_WRITE, "No such file or directory"},
      {"folder is a file", job, under_file.c_str(), KAVRIX_E_WRITE, "Not a directory"},
      {"path is a folder", job, folder.c_str(), KAVRIX_E_WRITE, "cannot write replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* json = "untouched";
    EXPECT_EQ(kavrix_save_replay(c.job, c.path, &json), c.code);
    EXPECT_NE(std::strstr(kavrix_last_error(), c.message), nullptr) << kavrix_last_error();
    EXPECT_STREQ(json, "untouched");
  }
  EXPECT_FALSE(kavrix_test::file_exists(avi));

  // A stopped job's handle is no job any more.
  ASSERT_EQ(kavrix_stop(plain, nullptr), 0);
  EXPECT_EQ(kavrix_save_replay(plain, dir_.file("late.mp4").c_str(), nullptr), KAVRIX_E_ARGUMENT);
  EXPECT_NE(std::strstr(kavrix_last_error(), "invalid job handle"), nullptr);

  // A write that fails half-way (files may grow to a few bytes only) keeps
  // the file that was there as it was, and leaves nothing of the new one.
  const std::string kept = dir_.file("kept.mkv");
  {
    std::ofstream(kept) << "the file before";
  }
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit limit{}, small{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = 2000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t rc = kavrix_save_replay(job, kept.c_str(), nullptr);
  const std::string message = kavrix_last_error();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_EQ(rc, KAVRIX_E_WRITE);
  EXPECT_NE(message.find("cannot write replay"), std::string::npos) << message;
  EXPECT_EQ(read_file(kept), "the file before");

  // The job went on, and saves again, once it has recorded its second.
  ASSERT_TRUE(wait_for_recorded(job, 1.2));
  expect_whole_save(job, dir_.file("after.mp4"), 1, "h264");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"after.mp4", "file.txt", "folder.mp4", "kept.mkv",
                                      "plain.mp4"}));
}

}  // namespace
