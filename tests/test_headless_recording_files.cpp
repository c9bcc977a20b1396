// What recordings leave on disk, read back with libavformat: containers,
// streams, frame counts, GIFs, setup failures, and names that look like URLs
// or options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/untouched_listeners.h"
#include "record/encoders.h"
#include "record/gif_conversion.h"
#include "record/job_table.h"
#include "record/media_output.h"
#include "kavrix.h"
#include "record/recording_worker.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::file_exists;
using kavrix_test::probe_media;
using kavrix_test::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RecordingFiles : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  struct Recorded {
    std::string report;  // the stop report
    int64_t frames = 0;  // the frames counted
    int64_t slots = 0;   // the time line's
  };

  // Records into every one of `paths` at once (at most eight) until each has
  // at least `frames` frames, then stops them one after another.
  std::vector<Recorded> record_together(const std::vector<std::string>& paths, const char* options,
                                        int64_t frames) {
    const std::vector<int32_t> jobs = kavrix_test::start_jobs_together(paths, options, frames);
    std::vector<Recorded> out(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (jobs[i] == 0) continue;
      const char* report = nullptr;
      EXPECT_EQ(kavrix_stop(jobs[i], &report), 0);
      out[i].report = report ? report : "";
      out[i].frames = kavrix::g_jobs[jobs[i] - 1].frames.load();
      out[i].slots = kavrix::g_jobs[jobs[i] - 1].timeline_frames.load();
    }
    return out;
  }

  // Records until at least `frames` frames are in, stops, gives the stop
  // report and the frame count.
  std::string record(const std::string& path, const char* options, int64_t frames,
                     int64_t* counted = nullptr, int64_t* slots = nullptr) {
    const Recorded r = record_together({path}, options, frames)[0];
    if (counted) *counted = r.frames;
    if (slots) *slots = r.slots;
    return r.report;
  }

  TempDir dir_;
};

struct ContainerCase {
  const char* name;
  const char* format;  // demuxer name
};

TEST_F(RecordingFiles, VideoFilesHoldH264AndSilentStereoAac) {
  const ContainerCase cases[] = {{"clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                                 {"clip.mkv", "matroska,webm"},
                                 {"clip.MOV", "mov,mp4,m4a,3gp,3g2,mj2"}};
  std::vector<std::string> paths;
  for (const ContainerCase& c : cases) paths.push_back(dir_.file(c.name));
  // An odd region is made even; fps 20 is not a divisor of 1000.
  const std::vector<Recorded> recorded = record_together(
      paths, "{\"fps\":20,\"region\":{\"x\":5,\"y\":7,\"w\":65,\"h\":49}}", 12);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ContainerCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& path = paths[i];
    const std::string& report = recorded[i].report;
    const int64_t frames = recorded[i].frames, slots = recorded[i].slots;
    EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
    const auto probed = probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    EXPECT_EQ(probed.format, c.format);
    ASSERT_EQ(probed.streams.size(), 2u);
    const auto& v = probed.streams[0];
    EXPECT_EQ(v.type, "video");
    EXPECT_EQ(v.codec, "h264");
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 48);
    EXPECT_EQ(v.pix_fmt, "yuv420p");
    EXPECT_EQ(v.packets, frames);  // every counted frame reached the file
    // The file lasts its time line (slots given up on a loaded machine too).
    EXPECT_NEAR(v.end_s, slots / 20.0, 1.5 / 20.0);
    const auto& a = probed.streams[1];
    EXPECT_EQ(a.type, "audio");
    EXPECT_EQ(a.codec, "aac");
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.sample_fmt, "fltp");
    // The silence follows the video's time line, not the wall clock.
    EXPECT_NEAR(a.end_s, slots / 20.0, 3 * 1024 / 44100.0);
  }
}

TEST_F(RecordingFiles, EveryNamedExtensionRecordsTheStreamsItsContainerTakes) {
  // The extensions that the README and the header name, and AVI: each
  // records without an error, with the video codec its container takes and
  // the silent track where it holds audio (IVF holds one stream).
  struct Case {
    const char* name;
    const char* video;
    const char* audio;  // "" for none
  };
  const Case cases[] = {
      {"n.mp4", "h264", "aac"}, {"n.mov", "h264", "aac"},  {"n.m4v", "h264", "aac"},
      {"n.3gp", "h264", "aac"}, {"n.3g2", "h264", "aac"},  {"n.mkv", "h264", "aac"},
      {"n.avi", "h264", "aac"}, {"n.webm", "vp9", "opus"}, {"n.ivf", "vp9", ""},
      {"n.gif", "gif", ""},
  };
  const char* options = "{\"fps\":20,\"region\":{\"w\":64,\"h\":48}}";
  const char* gif_options = "{\"fps\":20,\"gif\":true,\"region\":{\"w\":64,\"h\":48}}";
  std::vector<std::string> videos;
  for (const Case& c : cases) {
    if (std::strcmp(c.video, "gif") != 0) videos.push_back(dir_.file(c.name));
  }
  // In two groups, each within the eight slots.
  std::vector<Recorded> recorded = record_together(
      std::vector<std::string>(videos.begin(), videos.begin() + 5), options, 12);
  const std::vector<Recorded> rest = record_together(
      std::vector<std::string>(videos.begin() + 5, videos.end()), options, 12);
  recorded.insert(recorded.end(), rest.begin(), rest.end());
  Recorded gif;
  gif.report = record(dir_.file("n.gif"), gif_options, 12, &gif.frames, &gif.slots);
  recorded.push_back(gif);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Recorded& r = recorded[i];
    EXPECT_EQ(r.report.find("\"error\""), std::string::npos) << r.report;
    EXPECT_GE(r.frames, 12) << r.report;
    const auto probed = probe_media(dir_.file(c.name));
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->codec, c.video);
    EXPECT_EQ(probed.video()->width, 64);
    EXPECT_EQ(probed.video()->height, 48);
    if (std::strcmp(c.video, "gif") != 0) {
      EXPECT_EQ(probed.video()->packets, r.frames);  // the GIF may merge pictures
    }
    if (c.audio[0]) {
      ASSERT_NE(probed.audio(), nullptr);
      EXPECT_EQ(probed.audio()->codec, c.audio);
      EXPECT_EQ(probed.streams.size(), 2u);
    } else {
      EXPECT_EQ(probed.audio(), nullptr);
      EXPECT_EQ(probed.streams.size(), 1u);
    }
  }
}

TEST_F(RecordingFiles, PicturesAreTheMovingTestPatternWithoutAServer) {
  const std::string path = dir_.file("pattern.mkv");
  record(path, "{\"fps\":30,\"region\":{\"w\":64,\"h\":32}}", 12);
  const auto pictures = kavrix_test::decode_video(path, 12);
  ASSERT_EQ(pictures.size(), 12u);
  for (int n : {0, 5, 11}) {
    const auto& p = pictures[static_cast<size_t>(n)];
    ASSERT_EQ(p.width, 64);
    // Red is 7n everywhere; blue 5n + x, green 3n + y. Lossy, so loosely.
    EXPECT_NEAR(p.r(32, 16), (7 * n) % 256, 24) << "frame " << n;
    EXPECT_NEAR(p.b(32, 16), (5 * n + 32) % 256, 24) << "frame " << n;
    EXPECT_NEAR(p.g(32, 16), (3 * n + 16) % 256, 24) << "frame " << n;
  }
}

TEST_F(RecordingFiles, EditListsShowEveryRecordedFrame) {
  // At 50 fps every frame starts on a whole millisecond, so a track whose
  // length left out the last frame's own duration would end exactly where
  // that frame begins, and the edit list would hide it from players.
  for (const char* name : {"every.mp4", "every.mov"}) {
    SCOPED_TRACE(name);
    int64_t frames = 0;
    record(dir_.file(name), "{\"fps\":50,\"region\":{\"w\":64,\"h\":48}}", 12, &frames);
    const auto probed = probe_media(dir_.file(name));
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames);
    EXPECT_EQ(probed.video()->hidden, 0);
  }
}

TEST_F(RecordingFiles, VideoStreamTimeBaseFollowsTheFrameRate) {
  // The encoder runs at 1/fps; the stream's time base is whatever the muxer
  // chose, and timestamps are rescaled into it.
  const std::string path = dir_.file("rate.mp4");
  int64_t frames = 0, slots = 0;
  record(path, "{\"fps\":50,\"region\":{\"w\":32,\"h\":32}}", 20, &frames, &slots);
  const auto probed = probe_media(path);
  ASSERT_TRUE(probed.ok);
  const auto* v = probed.video();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->time_base_den % 50, 0) << v->time_base_num << "/" << v->time_base_den;
  EXPECT_NEAR(v->end_s, slots / 50.0, 1.5 / 50.0);
}

TEST_F(RecordingFiles, UnknownExtensionEndsTheWorkerAtOnceAndWritesNothing) {
  const std::string path = dir_.file("clip.unknownext");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), nullptr, &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_finished(job));
  const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
  EXPECT_STREQ(slot.error_text,
               "avformat_alloc_output_context2 failed: -22 (Invalid argument)");
  EXPECT_EQ(slot.running.load(), 0);
  EXPECT_EQ(slot.end_ms.load(), 0);

  const char* status = nullptr;
  ASSERT_EQ(kavrix_status(job, &status), 0);
  double first = 0, second = 0;
  ASSERT_EQ(std::sscanf(status, "{\"progress_percent\":0,\"elapsed_s\":%lf", &first), 1);
  EXPECT_NE(std::strstr(status,
                        "\"size_mb\":0.00,\"dropped_frames\":0,"
                        "\"error\":\"avformat_alloc_output_context2 failed: -22 (Invalid "
                        "argument)\",\"frames\":0}"),
            nullptr)
      << status;
  kavrix_test::sleep_for_ms(30);
  ASSERT_EQ(kavrix_status(job, &status), 0);
  ASSERT_EQ(std::sscanf(status, "{\"progress_percent\":0,\"elapsed_s\":%lf", &second), 1);
  EXPECT_GT(second, first);

  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_EQ(std::string(report), "{\"output\":\"" + path +
                                     "\",\"size_mb\":0.00,\"duration_s\":0.00,\"frames\":0,"
                                     "\"dropped_frames\":0,\"source\":\"pattern\","
                                     "\"error\":\"avformat_alloc_output_context2 failed: "
                                     "-22 (Invalid argument)\"}");
  EXPECT_FALSE(file_exists(path));
}

TEST_F(RecordingFiles, RefusedHeaderRemovesTheFileItCreated) {
  // The MP3 muxer takes exactly one MP3 audio stream, and has no codec check
  // of its own to ask first: the file is opened, then the header is refused.
  const std::string path = dir_.file("clip.mp3");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), "{\"region\":{\"w\":32,\"h\":32}}", &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_finished(job));
  const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
  EXPECT_EQ(std::string(slot.error_text).rfind("avformat_write_header failed: -", 0), 0u)
      << slot.error_text;
  EXPECT_EQ(slot.running.load(), 0);
  EXPECT_EQ(slot.end_ms.load(), 0);
  EXPECT_FALSE(file_exists(path));
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_NE(std::strstr(report, "\"size_mb\":0.00,\"duration_s\":0.00,\"frames\":0,"), nullptr);
}

TEST_F(RecordingFiles, NamesThatLookLikeUrlsAreLocalFiles) {
  // A listener stands where "tcp://127.0.0.1:PORT" would connect.
  kavrix_test::UntouchedListeners listener;
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::string port = std::to_string(listener.port());

  kavrix_test::ScopedCwd cwd(dir_.path());
  ASSERT_EQ(mkdir("tcp:", 0755), 0);
  ASSERT_EQ(mkdir(("tcp:/127.0.0.1:" + port).c_str(), 0755), 0);
  const std::string tcp = "tcp://127.0.0.1:" + port + "/x.mp4";
  const std::string names[] = {"pipe:1.mp4", "concat:a.mp4|b.mp4", tcp};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int64_t frames = 0;
    record(name, "{\"region\":{\"w\":32,\"h\":32}}", 3, &frames);
    const auto probed = probe_media(dir_.path() + "/" + name);  // the local file of that name
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames);
  }
  // Where no such directory exists the job fails; it never connects.
  const std::string nowhere = "tcp://127.0.0.1:" + port + "/sub/y.mp4";
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(nowhere.c_str(), nullptr, &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_finished(job));
  EXPECT_EQ(std::string(kavrix::g_jobs[job - 1].error_text).rfind("avio_open2 failed:", 0), 0u)
      << kavrix::g_jobs[job - 1].error_text;
  ASSERT_EQ(kavrix_stop(job, nullptr), 0);

  EXPECT_FALSE(listener.contacted()) << "something connected to the listener";
}

TEST_F(RecordingFiles, GifJobLeavesAGifAndNoIntermediateFile) {
  const std::string path = dir_.file("anim.gif");
  int64_t frames = 0;
  const std::string report = record(path, "{\"gif\":true,\"fps\":10,\"region\":{\"w\":32,\"h\":32}}",
                                    4, &frames);
  EXPECT_TRUE(kavrix_test::gif_intermediates_of(path).empty());
  const auto head = kavrix_test::file_head(path, 6);
  EXPECT_EQ(std::string(head.begin(), head.end()), "GIF89a");
  const auto probed = probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->codec, "gif");
  EXPECT_EQ(probed.video()->width, 32);
  EXPECT_GE(probed.video()->packets, 2);  // animated
  char tail[128];
  std::snprintf(tail, sizeof tail, "\"frames\":%lld,", static_cast<long long>(frames));
  EXPECT_NE(report.find(tail), std::string::npos) << report;
  EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
}

TEST_F(RecordingFiles, GifJobWithoutFfmpegOnThePath) {
  TempDir empty_bin;
  const std::string path = dir_.file("none.gif");
  int64_t frames = 0, slots = 0;
  std::string report;
  {
    ScopedEnv path_env("PATH", empty_bin.path());
    report = record(path, "{\"gif\":true,\"region\":{\"w\":32,\"h\":32}}", 3, &frames, &slots);
  }
  EXPECT_GE(frames, 3);
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(kavrix_test::gif_intermediates_of(path).empty());
  char expected[2048];
  std::snprintf(expected, sizeof expected,
                "{\"output\":\"%s\",\"size_mb\":0.00,\"duration_s\":%.2f,\"frames\":%lld,",
                path.c_str(), slots / 30.0, static_cast<long long>(frames));
  EXPECT_EQ(report.rfind(expected, 0), 0u) << report;
  // The recording went well; the conversion could not run, and says so.
  const std::string error = "\"error\":\"gif conversion failed: could not start ffmpeg: errno " +
                            std::to_string(ENOENT) + "\"}";
  ASSERT_GE(report.size(), error.size());
  EXPECT_EQ(report.substr(report.size() - error.size()), error) << report;
}

TEST_F(RecordingFiles, AFullDiskEndsTheReportWithTheError) {
  // /dev/full takes the open and refuses every write with ENOSPC. Matroska's
  // header goes to the file at once, so that job ends at its start. The MP4
  // family writes nothing before its first fragment is cut, a second in, so
  // a shorter recording meets the device with the trailer, whose write
  // fails in the I/O context while the call itself gives 0. Every failure
  // names the system's reason after the code.
  char code[64];
  std::snprintf(code, sizeof code, " failed: %d (%s)", AVERROR(ENOSPC), std::strerror(ENOSPC));
  struct Case {
    const char* name;
    const char* call;
  };
  for (const Case& c :
       {Case{"x.mp4", "av_write_trailer"}, Case{"x.mkv", "avformat_write_header"},
        Case{"x.mov", "av_write_trailer"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), "{\"region\":{\"w\":64,\"h\":64}}", &job), 0);
    kavrix_test::wait_for_frames(job, 5);  // or the worker ends at its start
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    ASSERT_NE(report, nullptr);
    const std::string expected = std::string(",\"error\":\"") + c.call + code + "\"}";
    const std::string text = report;
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    // The output is left as it is: here the link stays.
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

TEST(MediaOutputWrites, TheFirstRefusedPacketIsKeptAndEncodingStops) {
  // MPEG-TS writes packets straight through its 32 KiB buffer, so a few
  // pictures of noise fill it and the packet write meets the full device.
  TempDir dir;
  const std::string path = dir.file("x.ts");
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  kavrix::MediaOutput output;
  char error[128] = {};
  ASSERT_TRUE(output.open(path.c_str(), {320, 240, 30, 4000000, false}, error, sizeof error))
      << error;
  EXPECT_EQ(output.write_error(), nullptr);
  uint32_t seed = 1;
  int64_t pts = 0;
  for (; pts < 300 && !output.write_error(); ++pts) {
    for (int i = 0; i < 320 * 240 * 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      output.pixels()[i] = static_cast<uint8_t>(seed >> 24);
    }
    output.encode_picture(pts);
  }
  ASSERT_NE(output.write_error(), nullptr);
  const std::string expected =
      "av_interleaved_write_frame failed: " + std::to_string(AVERROR(ENOSPC)) + " (" +
      std::strerror(ENOSPC) + ")";
  EXPECT_EQ(output.write_error(), expected);
  EXPECT_EQ(output.write_error_code(), AVERROR(ENOSPC));
  const int64_t sent = kavrix::frames_sent(output.video_encoder());
  output.encode_picture(pts);  // not sent to the encoder any more
  EXPECT_EQ(kavrix::frames_sent(output.video_encoder()), sent);
  output.close();  // the trailer and the close fail too; the first error stays
  EXPECT_EQ(output.write_error(), expected);
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A stand-in for ffmpeg that notes how it was started and copies its input
// to its output.
class FakeFfmpeg {
 public:
  FakeFfmpeg() {
    const std::string script = bin_.file("ffmpeg");
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "log=" << bin_.path() << "\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$log/args\"\n"
        // Read into variables first: a redirection would change what they show.
        << "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
        << "m=$(grep '^SigBlk:' /proc/$$/status)\n"
        << "printf '%s\\n' \"$i\" > \"$log/stdin\"\n"
        << "printf '%s\\n' \"$o\" > \"$log/stdout\"\n"
        << "printf '%s\\n' \"$m\" > \"$log/sigblk\"\n"
        // Its own pid and process group: fields 1 and 5 of /proc/PID/stat.
        << "cut -d' ' -f1,5 /proc/$$/stat > \"$log/pgrp\"\n"
        << "in=${3#file:}; dst=${6#file:}\n"
        << "cp -- \"$in\" \"$dst\"\n";
    out.close();
    chmod(script.c_str(), 0755);
  }
  std::string path() const { return bin_.path(); }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(bin_.file("args")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string file(const char* name) const { return read_text(bin_.file(name)); }

 private:
  TempDir bin_;
};

// Puts a pipe on the host's standard input for its lifetime, so a child
// that inherited it would show it.
class PipeOnStdin {
 public:
  PipeOnStdin() {
    saved_ = dup(0);
    EXPECT_EQ(pipe(fds_), 0);
    dup2(fds_[0], 0);
  }
  ~PipeOnStdin() {
    dup2(saved_, 0);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST_F(RecordingFiles, FfmpegGetsFileArgumentsNullStdinAndNoBlockedSignals) {
  FakeFfmpeg fake;
  PipeOnStdin host_stdin;
  kavrix_test::ScopedCwd cwd(dir_.path());
  // Relative names that begin with "-", hold blanks and quotes, or a ":".
  const std::string names[] = {"-out.gif", "with blank 'single' \"double\".gif", "a:b.gif"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    {
      ScopedEnv path_env("PATH", fake.path() + ":/usr/bin:/bin");
      record(name, "{\"gif\":true,\"region\":{\"w\":32,\"h\":32}}", 2);
    }
    // The intermediate file has a fresh name: the GIF's, random letters,
    // .tmp.mp4.
    std::vector<std::string> args = fake.args();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[2].rfind("file:", 0), 0u) << args[2];
    EXPECT_TRUE(kavrix_test::is_gif_intermediate_of(name, args[2].substr(5))) << args[2];
    args[2] = "file:" + name + ".tmp.mp4";
    const std::vector<std::string> expected = {
        "-y", "-i", "file:" + name + ".tmp.mp4", "-filter_complex",
        "split[a][b];[a]palettegen[p];[b][p]paletteuse", "file:" + name};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(fake.file("stdin"), "/dev/null\n");
    EXPECT_EQ(fake.file("stdout"), "/dev/null\n");
    EXPECT_EQ(fake.file("sigblk"), "SigBlk:\t0000000000000000\n");
    // A group of its own: a Ctrl-C for the host's group (a terminal's) does
    // not cut the conversion short.
    const std::string pgrp = fake.file("pgrp");
    const std::string own = pgrp.substr(0, pgrp.find(' '));
    EXPECT_EQ(pgrp, own + " " + own + "\n") << "our group is " << getpgrp();
    EXPECT_TRUE(kavrix_test::gif_intermediates_of(name).empty());
    // The copy of the intermediate file: MP4, video only.
    const auto probed = probe_media(dir_.path() + "/" + name);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].codec, "h264");
  }
}

TEST_F(RecordingFiles, RealFfmpegTakesAnAwkwardNameAsOneFile) {
  kavrix_test::ScopedCwd cwd(dir_.path());
  const std::string name = "-a b \"c\" d:e.gif";
  record(name, "{\"gif\":true,\"fps\":10,\"region\":{\"w\":16,\"h\":16}}", 3);
  const auto head = kavrix_test::file_head(dir_.path() + "/" + name, 6);
  EXPECT_EQ(std::string(head.begin(), head.end()), "GIF89a");
  EXPECT_TRUE(kavrix_test::gif_intermediates_of(name).empty());
}

TEST_F(RecordingFiles, EightConcurrentJobsEachFinishTheirFile) {
  int32_t jobs[kavrix::MAX_JOBS];
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    const std::string path = dir_.file("c" + std::to_string(i) + (i % 2 ? ".mkv" : ".mp4"));
    ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":48,\"h\":32}}", &jobs[i]),
              0);
  }
  for (int32_t job : jobs) ASSERT_TRUE(kavrix_test::wait_for_frames(job, 6));
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    ASSERT_EQ(kavrix_stop(jobs[i], nullptr), 0);
    const int64_t frames = kavrix::g_jobs[jobs[i] - 1].frames.load();
    const auto probed = probe_media(dir_.file("c" + std::to_string(i) + (i % 2 ? ".mkv" : ".mp4")));
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames) << "job " << jobs[i];
    EXPECT_NE(probed.audio(), nullptr);
  }
}

TEST_F(RecordingFiles, FrameCountFollowsTheRequestedRate) {
  // Loose on purpose: a loaded machine drops frames, but never makes more
  // than the clock allows (the arithmetic itself is tested exactly elsewhere).
  // The rates record side by side, for the same two seconds of the clock.
  const int32_t rates[] = {30, 60};
  int32_t jobs[std::size(rates)] = {};
  for (size_t i = 0; i < std::size(rates); ++i) {
    const std::string options =
        "{\"fps\":" + std::to_string(rates[i]) + ",\"region\":{\"w\":16,\"h\":16}}";
    ASSERT_EQ(kavrix_start(dir_.file("pace" + std::to_string(rates[i]) + ".mkv").c_str(),
                           options.c_str(), &jobs[i]),
              0);
  }
  kavrix_test::sleep_for_ms(2000);
  for (size_t i = 0; i < std::size(rates); ++i) {
    const int32_t fps = rates[i], job = jobs[i];
    SCOPED_TRACE(fps);
    const char* status = nullptr;
    ASSERT_EQ(kavrix_status(job, &status), 0);
    double elapsed = 0;
    ASSERT_EQ(std::sscanf(status, "{\"progress_percent\":0,\"elapsed_s\":%lf", &elapsed), 1);
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
    const double frames = static_cast<double>(kavrix::g_jobs[job - 1].frames.load());
    const double expected = elapsed * fps;
    EXPECT_LE(frames, expected + 4) << "elapsed " << elapsed;
    EXPECT_GE(frames, 0.5 * expected) << "elapsed " << elapsed;
  }
}

TEST(VideoEncoders, CandidatesGoFromLibx264ToMpeg4) {
  const auto list = kavrix::video_encoder_candidates();
  ASSERT_GE(list.size(), 2u);
  EXPECT_STREQ(list.front()->name, "libx264");
  EXPECT_EQ(list.back()->id, AV_CODEC_ID_MPEG4);
  for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(list[i]->id, AV_CODEC_ID_H264);
}

struct FallbackCase {
  std::vector<const char*> names;
  const char* opened;  // nullptr: none opens
};

TEST(VideoEncoders, AFailedCandidateFallsThroughToTheNext) {
  // libx264rgb is an H.264 encoder that refuses YUV 4:2:0.
  const FallbackCase cases[] = {{{"libx264rgb", "libx264"}, "libx264"},
                                {{"libx264rgb", "mpeg4"}, "mpeg4"},
                                {{"libx264rgb"}, nullptr},
                                {{}, nullptr}};
  const kavrix::VideoEncoderSettings settings{64, 48, 30, 2000000, false};
  for (const FallbackCase& c : cases) {
    std::vector<const AVCodec*> candidates;
    for (const char* name : c.names) {
      const AVCodec* codec = avcodec_find_encoder_by_name(name);
      ASSERT_NE(codec, nullptr) << name;
      candidates.push_back(codec);
    }
    int error = 0;
    kavrix::CodecContextPtr ctx = kavrix::open_video_encoder(candidates, settings, &error);
    if (!c.opened) {
      EXPECT_EQ(ctx, nullptr);
      EXPECT_LT(error, 0);
      continue;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->codec->name, c.opened);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 30);
    EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_YUV420P);
    if (ctx->codec_id == AV_CODEC_ID_H264) {
      uint8_t* preset = nullptr;
      uint8_t* tune = nullptr;
      ASSERT_GE(av_opt_get(ctx->priv_data, "preset", 0, &preset), 0);
      ASSERT_GE(av_opt_get(ctx->priv_data, "tune", 0, &tune), 0);
      EXPECT_STREQ(reinterpret_cast<char*>(preset), "ultrafast");
      EXPECT_STREQ(reinterpret_cast<char*>(tune), "zerolatency");
      av_free(preset);
      av_free(tune);
    }
  }
}

TEST(VideoEncoders, BitRateIsFormedIn64Bits) {
  kavrix::RecordingJob job;
  job.options.bitrate_kbps = 3000000;  // 3e9 bit/s does not fit 32 bits
  job.options.fps = 30;
  EXPECT_EQ(kavrix::output_settings_for(job).bit_rate, 3000000000LL);
  job.options.bitrate_kbps = 2147483647;
  EXPECT_EQ(kavrix::output_settings_for(job).bit_rate, 2147483647000LL);
}

TEST(SilentAudio, FrameIsStereoSilenceOfTheEncodersFrameSize) {
  int error = 0;
  kavrix::CodecContextPtr aac = kavrix::open_audio_encoder(false, &error);
  ASSERT_NE(aac, nullptr) << error;
  EXPECT_EQ(aac->sample_rate, 44100);
  EXPECT_EQ(aac->ch_layout.nb_channels, 2);
  kavrix::FramePtr frame = kavrix::make_silent_audio_frame(aac.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->nb_samples, aac->frame_size > 0 ? aac->frame_size : 1024);
  for (int ch = 0; ch < 2; ++ch) {
    const float* samples = reinterpret_cast<const float*>(frame->extended_data[ch]);
    for (int i = 0; i < frame->nb_samples; ++i) ASSERT_EQ(samples[i], 0.0f);
  }
}

TEST(GifConversion, ArgumentVectorIsFixedUpToTheFrameRateCap) {
  const char* palette = "split[a][b];[a]palettegen[p];[b][p]paletteuse";
  const std::string capped = std::string("fps=50,") + palette;
  const struct {
    int fps;
    std::string graph;
  } cases[] = {{1, palette}, {30, palette}, {50, palette}, {51, capped}, {60, capped}, {240, capped}};
  for (const auto& c : cases) {
    EXPECT_EQ(kavrix::gif_conversion_arguments("/t/a.gif.tmp.mp4", "/t/a.gif", c.fps),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "file:/t/a.gif.tmp.mp4",
                                        "-filter_complex", c.graph, "file:/t/a.gif"}))
        << "fps " << c.fps;
  }
  // A last frame's delay of its own, where the GIF keeps the recording's rate.
  EXPECT_EQ(kavrix::gif_conversion_arguments("/t/a.tmp.mp4", "/t/a.gif", 30, 3),
            (std::vector<std::string>{"ffmpeg", "-y", "-i", "file:/t/a.tmp.mp4", "-filter_complex",
                                      palette, "-final_delay", "3", "file:/t/a.gif"}));
  EXPECT_EQ(kavrix::gif_conversion_arguments("/t/a.tmp.mp4", "/t/a.gif", 60, 2),
            (std::vector<std::string>{"ffmpeg", "-y", "-i", "file:/t/a.tmp.mp4", "-filter_complex",
                                      capped, "file:/t/a.gif"}));
}

TEST(GifConversion, FinalDelayIsTheLastSlotRoundedAsTheFramesTimes) {
  const struct {
    int64_t timeline;
    int fps;
    int delay;
  } cases[] = {
      {1, 30, 3},    // 0 to 3.33 hundredths
      {2, 30, 4},    // 3 to 7 (6.67)
      {3, 30, 3},    // 7 to 10
      {161, 30, 4},  // 533 (533.33) to 537 (536.67)
      {10, 25, 4}, {7, 1, 100}, {1, 7, 14}, {0, 30, -1}, {5, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavrix::gif_final_delay_cs(c.timeline, c.fps), c.delay)
        << c.timeline << " slots at " << c.fps << " fps";
  }
}

TEST(GifConversion, FailuresSayWhy) {
  struct Case {
    const char* script;  // the stand-in ffmpeg's body; nullptr: none on PATH
    const char* error;
  };
  const Case cases[] = {
      {"exit 3\n", "gif conversion failed: exit status 3"},
      {"kill -TERM $$\n", "gif conversion failed: killed by signal 15"},
      {nullptr, "gif conversion failed: could not start ffmpeg: errno 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    if (c.script) {
      std::ofstream(dir.file("ffmpeg")) << "#!/bin/sh\n" << c.script;
      chmod(dir.file("ffmpeg").c_str(), 0755);
    }
    ScopedEnv path_env("PATH", dir.path());
    char error[128] = "untouched";
    const int status = kavrix::run_gif_conversion(dir.file("in.mp4").c_str(),
                                                  dir.file("out.gif").c_str(), 30, error, sizeof error);
    EXPECT_NE(status, 0);
    EXPECT_STREQ(error, c.error);
  }
  // A conversion that works leaves the text alone.
  FakeFfmpeg fake;
  ScopedEnv path_env("PATH", fake.path() + ":/usr/bin:/bin");
  TempDir dir;
  { std::ofstream(dir.file("in.mp4")) << "data"; }
  char error[128] = "untouched";
  EXPECT_EQ(kavrix::run_gif_conversion(dir.file("in.mp4").c_str(), dir.file("out.gif").c_str(),
                                       30, error, sizeof error),
            0);
  EXPECT_STREQ(error, "untouched");
}

TEST(GifConversion, ChildIsWaitedForAndLeavesNoZombie) {
  TempDir dir;
  FakeFfmpeg fake;
  ScopedEnv path_env("PATH", fake.path() + ":/usr/bin:/bin");
  { std::ofstream(dir.file("in.mp4")) << "data"; }
  const int status = kavrix::run_gif_conversion(dir.file("in.mp4").c_str(),
                                                dir.file("out.gif").c_str(), 30);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(read_text(dir.file("out.gif")), "data");  // done by the time it returns
  // Nothing left to reap: no child at all, or none that has ended (the test
  // program's hang watch is a child that runs on).
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

}  // namespace
