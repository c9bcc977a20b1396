// Recordings leave FFmpeg's process-wide log level to the host, and under
// the host's level nothing of theirs reaches standard error: not while a
// recording runs and stops, nor when its container refuses it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "support/headless.h"
#include "support/recording_jobs.h"
#include "support/recordings_side_by_side.h"
#include "support/temp_dir.h"
#include "kavrix.h"
#include "record/encoders.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

// Sends file descriptor 2 into a file for its lifetime, then puts it back.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_GE(saved_, 0);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Puts fd 2 back and gives what was written meanwhile.
  std::string take() {
    restore();
    std::string text;
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

class FfmpegLog : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
  TempDir dir_;
};

struct HostLevel {
  const char* name;
  int level;
};

struct Clip {
  const char* name;
  const char* options;
  int64_t frames;
};

TEST_F(FfmpegLog, RecordingsLeaveTheHostsLevelAndPrintNothing) {
  // The level a host has without touching it, and two that it may set.
  const int default_level = av_log_get_level();
  ASSERT_EQ(default_level, AV_LOG_INFO) << "the test runs before anything sets the level";
  const HostLevel levels[] = {
      {"default", default_level}, {"warning", AV_LOG_WARNING}, {"error", AV_LOG_ERROR}};
  const char* small = "{\"fps\":30,\"region\":{\"w\":64,\"h\":48}}";
  const char* huge = "{\"fps\":30,\"region\":{\"w\":99999,\"h\":99999}}";
  const Clip clips[] = {
      {"clip.mp4", small, 10},  // H.264 + AAC, libx264's and aac's summaries at the end
      {"clip.mkv", small, 10},
      {"clip.mov", "{\"fps\":60,\"region\":{\"w\":1920,\"h\":1080}}", 4},
      {"anim.gif", "{\"gif\":true,\"fps\":10,\"region\":{\"w\":32,\"h\":32}}", 3},
      {"clip.webm", small, 10},  // VP9 + Opus
      // The MP4 kin that the stop finishes (ipod checks its name), and those
      // that fragment in their own way.
      {"clip.m4v", small, 40},
      {"clip.3gp", small, 40},
      {"clip.ismv", small, 40},
      {"clip.f4v", small, 40},
      // Containers that cannot hold the streams, and names no container fits.
      {"clip.wav", small, 1},
      {"clip.gif", small, 1},  // a GIF name without the gif option
      {"clip.h265", small, 1},
      {"still.png", small, 1},
      {"clip.unknownext", small, 1},
      // A picture too large for every encoder: no candidate may print.
      {"huge.mp4", huge, 1},
      {"huge.webm", huge, 1},
  };
  for (const HostLevel& host : levels) {
    SCOPED_TRACE(host.name);
    av_log_set_level(host.level);
    const std::string log = dir_.file(std::string("stderr-") + host.name);
    CapturedStderr captured(log);
    // The recordings run side by side, each stopped once it has `frames`
    // pictures or once the worker has given up.
    std::vector<kavrix_test::SideBySideRecording> runs;
    for (const Clip& clip : clips) {
      kavrix_test::SideBySideRecording r;
      r.path = dir_.file(clip.name);
      r.options = clip.options;
      r.frames = clip.frames;
      runs.push_back(r);
    }
    kavrix_test::record_side_by_side(runs, kavrix::MAX_JOBS, 60000);
    for (const kavrix_test::SideBySideRecording& r : runs) {
      SCOPED_TRACE(r.path);
      if (r.start_code != 0) {
        ADD_FAILURE() << "kavrix_start gave " << r.start_code << ": " << r.start_error;
        continue;
      }
      EXPECT_TRUE(r.got_frames || r.ended_on_its_own);
      EXPECT_EQ(r.stop_code, 0);
    }
    const std::string text = captured.take();
    EXPECT_EQ(text, "") << "written to standard error while recording";
    EXPECT_EQ(av_log_get_level(), host.level);
  }
  av_log_set_level(default_level);
}

TEST_F(FfmpegLog, HostMessagesStillReachTheHostsLog) {
  // The library quiets its own objects only: a host's message at its own
  // level still goes out, during and after a recording.
  const std::string log = dir_.file("host");
  av_log_set_level(AV_LOG_INFO);
  CapturedStderr captured(log);
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir_.file("clip.mp4").c_str(), "{\"region\":{\"w\":32,\"h\":32}}", &job),
            0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  av_log(nullptr, AV_LOG_INFO, "host message while recording\n");
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  av_log(nullptr, AV_LOG_INFO, "host message after the stop\n");
  EXPECT_EQ(captured.take(), "host message while recording\nhost message after the stop\n");
}

// The encoders whose own "preset" or "tune" lists lack libx264's values are
// never opened with them, which would print; those without such options,
// and libx264 itself, are.
TEST(EncoderCandidates, OnlyThoseThatTakeOurSpeedSettingsAreTried) {
  struct Case {
    const char* name;
    bool takes;
  };
  const Case cases[] = {
      {"libx264", true},     {"libx264rgb", true}, {"h264_nvenc", false},
      {"h264_qsv", false},   {"h264_vaapi", true}, {"h264_v4l2m2m", true},
  };
  int found = 0;
  for (const Case& c : cases) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.name);
    if (!codec) continue;  // not in this FFmpeg
    ++found;
    EXPECT_EQ(kavrix::takes_h264_options(codec), c.takes) << c.name;
  }
  EXPECT_GT(found, 0);
}

}  // namespace
