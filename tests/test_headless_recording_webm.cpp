// WebM recordings: the codecs come from what the container takes (VP9 and
// silent Opus), the file passes ffprobe and decodes to the end, the silence
// keeps the video's time line at 48 kHz, and keyframes stay at most two
// seconds apart also where pictures were dropped.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/sanitizers.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "kavrix.h"
#include "record/capture_loop.h"
#include "record/encoders.h"
#include "record/job_table.h"
#include "common/monotonic_clock.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::probe_media;
using kavrix_test::TempDir;

// Output and exit status of a command run without a shell.
struct Ran {
  int status = -1;
  std::string out;  // standard output and standard error together
};

Ran run(const std::vector<std::string>& args) {
  Ran r;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Holds the worker back now and then, as a loaded machine would, so that
// slots are given up and the pictures' pts jump.
std::atomic<int> g_stall_at{0};

void stall_now_and_then(const kavrix::RecordingJob&, int64_t frame) {
  const int every = g_stall_at.load();
  if (every > 0 && frame % every == every - 1) kavrix_test::sleep_for_ms(700);
}

class WebmRecording : public ::testing::Test {
 protected:
  void SetUp() override { kavrix::g_picture_sent_hook = &stall_now_and_then; }
  void TearDown() override {
    kavrix_test::stop_all_jobs();
    kavrix::g_picture_sent_hook = nullptr;
    g_stall_at = 0;
  }

  // Records until `frames` pictures are in; gives the time line's slots.
  int64_t record(const std::string& path, const char* options, int64_t frames) {
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(path.c_str(), options, &job), 0) << kavrix_last_error();
    if (job == 0) return 0;
    EXPECT_TRUE(kavrix_test::wait_for_frames(job, frames, 120000));
    const char* report = nullptr;
    EXPECT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_EQ(std::string(report).find("\"error\""), std::string::npos) << report;
    return kavrix::g_jobs[job - 1].timeline_frames.load();
  }

  TempDir dir_;
};

TEST_F(WebmRecording, HoldsVp9AndSilentOpusThatFfprobeReadsAndEveryPacketDecodes) {
  const std::string path = dir_.file("clip.webm");
  const int64_t slots = record(path, R"({"fps":20,"region":{"x":3,"y":5,"w":97,"h":61}})", 30);

  const auto probed = probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  EXPECT_EQ(probed.format, "matroska,webm");
  ASSERT_EQ(probed.streams.size(), 2u);
  const auto* v = probed.video();
  const auto* a = probed.audio();
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->codec, "vp9");
  EXPECT_EQ(v->width, 96);
  EXPECT_EQ(v->height, 60);
  EXPECT_EQ(v->pix_fmt, "yuv420p");
  EXPECT_NEAR(v->end_s, slots / 20.0, 1.5 / 20.0);
  EXPECT_EQ(a->codec, "opus");
  EXPECT_EQ(a->sample_rate, 48000);
  EXPECT_EQ(a->channels, 2);
  // The silence follows the video's time line at Opus's rate: counted in
  // 1/44100 s it would end 8 % early.
  EXPECT_NEAR(a->end_s, slots / 20.0, 3 * 960 / 48000.0);

  // ffprobe names the same streams and finds no error.
  const Ran streams = run({"ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_type,codec_name,sample_rate,channels:format=format_name",
                           "-of", "compact=nokey=1", path});
  EXPECT_EQ(streams.status, 0) << streams.out;
  EXPECT_EQ(streams.out, "stream|vp9|video\nstream|opus|audio|48000|2\nformat|matroska,webm\n");
  // Every packet of both streams decodes: as many frames as packets, and
  // not one message from the decoders.
  const Ran counted = run({"ffprobe", "-v", "error", "-count_frames", "-count_packets",
                           "-show_entries", "stream=codec_type,nb_read_frames,nb_read_packets",
                           "-of", "csv=p=0", path});
  EXPECT_EQ(counted.status, 0) << counted.out;
  const Ran decoded = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "") << "decoder messages";
  int lines = 0;
  for (size_t at = 0; at < counted.out.size();) {
    const size_t end = counted.out.find('\n', at);
    const std::string line = counted.out.substr(at, end - at);
    at = end == std::string::npos ? counted.out.size() : end + 1;
    if (line.empty()) continue;
    char type[16] = {};
    long frames = -1, packets = -2;
    ASSERT_EQ(std::sscanf(line.c_str(), "%15[a-z],%ld,%ld", type, &frames, &packets), 3) << line;
    EXPECT_EQ(frames, packets) << type;
    EXPECT_GT(packets, 0) << type;
    ++lines;
  }
  EXPECT_EQ(lines, 2) << counted.out;
}

TEST_F(WebmRecording, KeyframesStayWithinTwoSecondsWhenPicturesAreDropped) {
  g_stall_at = 9;  // 0.7 s held after every ninth picture: seven slots given up
  const std::string path = dir_.file("stalled.webm");
  const int64_t slots = record(path, R"({"fps":10,"region":{"w":64,"h":48}})", 45);
  ASSERT_GT(slots, 60) << "the stalls left slots empty";

  const Ran packets = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=pts_time,flags", "-of", "csv=p=0", path});
  ASSERT_EQ(packets.status, 0) << packets.out;
  double last_key = -1, last = -1;
  int keys = 0, pictures = 0;
  for (size_t at = 0; at < packets.out.size();) {
    const size_t end = packets.out.find('\n', at);
    const std::string line = packets.out.substr(at, end - at);
    at = end == std::string::npos ? packets.out.size() : end + 1;
    if (line.empty()) continue;
    double t = 0;
    char flags[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%7s", &t, flags), 2) << line;
    ++pictures;
    EXPECT_GE(t, last);
    last = t;
    if (flags[0] == 'K') {
      ++keys;
      last_key = t;
      continue;
    }
    ASSERT_GE(last_key, 0) << "the first picture is a keyframe";
    EXPECT_LT(t - last_key, 2.0) << "a picture 2 s or more after the last keyframe at "
                                 << last_key << " is no keyframe: " << line;
  }
  EXPECT_EQ(pictures, 45);
  EXPECT_GE(keys, 3);
}

TEST_F(WebmRecording, LastsFromItsStartCallAsAnMp4Does) {
  // Opening libvpx's VP9 encoder for 1920x1080 takes 50 to 100 ms, x264's
  // much less. The time line starts at the start call all the same: one that
  // began after the set-up made a WebM stopped 3 s after its start three
  // slots (2.90 s at 30 fps) shorter than the MP4 of the same 3 s. The
  // status's elapsed time counts on that time line.
  if (kavrix_test::kUnderSanitizer) {
    // The time line catches up half a second of set-up, which a sanitizer's
    // set-up may take on its own.
    GTEST_SKIP() << "set-up times under a sanitizer";
  }
  const double fps = 15;
  for (const char* name : {"same.webm", "same.mp4"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    const int64_t called = kavrix::now_ms();
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), R"({"test_pattern":true,"fps":15})", &job), 0)
        << kavrix_last_error();
    kavrix_test::sleep_for_ms(1500);
    const int64_t asked = kavrix::now_ms();
    const char* status = nullptr;
    ASSERT_EQ(kavrix_status(job, &status), 0);
    const int64_t answered = kavrix::now_ms();
    double elapsed = -1;
    ASSERT_EQ(std::sscanf(status, "{\"progress_percent\":0,\"elapsed_s\":%lf", &elapsed), 1)
        << status;
    // Two decimals, and the worker's own start a little after the call.
    EXPECT_GE(elapsed, static_cast<double>(asked - called) / 1000.0 - 0.025)
        << "the time line began after the set-up";
    EXPECT_LE(elapsed, static_cast<double>(answered - called) / 1000.0 + 0.005);

    const int64_t stopped = kavrix::now_ms();
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    const std::string text = report;
    EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
    const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
    const int64_t frames = slot.frames.load(), timeline = slot.timeline_frames.load();
    EXPECT_EQ(frames + slot.dropped_frames.load(), timeline);
    // From the start call to the stop: the picture after the stop request
    // ends it, less what a loop found behind there has not caught up.
    const double length = static_cast<double>(timeline) / fps;
    const double wall = static_cast<double>(stopped - called) / 1000.0;
    EXPECT_GE(length, wall - 4 / fps) << text;
    EXPECT_LE(length, static_cast<double>(kavrix::now_ms() - called) / 1000.0 + 1 / fps) << text;

    const auto probed = probe_media(path);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->packets, frames);
    EXPECT_NEAR(probed.video()->end_s, length, 1.5 / fps);
  }
}

TEST(WebmCodecs, TheContainerDecidesTheCodecs) {
  const std::vector<const AVCodec*> usual = kavrix::video_encoder_candidates();
  ASSERT_FALSE(usual.empty());
  struct Case {
    const char* name;
    const char* first_video;  // null: the usual list
    const char* audio;
    int sample_rate;
  };
  const Case cases[] = {
      {"x.mp4", nullptr, "aac", 44100},
      {"x.mkv", nullptr, "aac", 44100},
      {"x.webm", "libvpx-vp9", "libopus", 48000},
      {"X.WEBM", "libvpx-vp9", "libopus", 48000},
      {"x.ivf", "libvpx-vp9", "aac", 44100},  // no audio codec fits; the header says so
      // Takes MPEG-4 but no H.264: stays as it was, refused before the header.
      {"x.png", nullptr, "aac", 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AVOutputFormat* format = av_guess_format(nullptr, c.name, nullptr);
    ASSERT_NE(format, nullptr);
    const std::vector<const AVCodec*> list = kavrix::video_encoder_candidates_for(format);
    if (!c.first_video) {
      EXPECT_EQ(list, usual);
    } else {
      ASSERT_FALSE(list.empty());
      EXPECT_STREQ(list.front()->name, c.first_video);
      bool vp8_after_vp9 = false;
      for (const AVCodec* codec : list) {
        EXPECT_TRUE(codec->id == AV_CODEC_ID_VP9 || codec->id == AV_CODEC_ID_VP8) << codec->name;
        if (codec->id == AV_CODEC_ID_VP8) vp8_after_vp9 = true;
        if (vp8_after_vp9) {
          EXPECT_EQ(codec->id, AV_CODEC_ID_VP8) << "VP9 first, then VP8";
        }
      }
    }
    int rc = 0;
    kavrix::CodecContextPtr audio = kavrix::open_audio_encoder_for(format, false, &rc);
    ASSERT_TRUE(audio) << rc;
    EXPECT_STREQ(audio->codec->name, c.audio);
    EXPECT_EQ(audio->sample_rate, c.sample_rate);
    EXPECT_EQ(audio->ch_layout.nb_channels, 2);
    EXPECT_EQ(audio->log_level_offset, kavrix::kQuietLogOffset);
  }
}

TEST(WebmCodecs, Vp9OpensForLiveCaptureAndVp8Too) {
  const kavrix::VideoEncoderSettings settings{1280, 720, 30, 4000000, true};
  for (AVCodecID id : {AV_CODEC_ID_VP9, AV_CODEC_ID_VP8}) {
    const AVCodec* codec = avcodec_find_encoder(id);
    ASSERT_NE(codec, nullptr);
    SCOPED_TRACE(codec->name);
    int rc = 0;
    kavrix::CodecContextPtr ctx = kavrix::open_video_encoder({codec}, settings, &rc);
    ASSERT_TRUE(ctx) << rc;
    EXPECT_EQ(ctx->log_level_offset, kavrix::kQuietLogOffset);
    EXPECT_EQ(ctx->gop_size, 60) << "the encoder's own keyframe distance, 2 s of pictures";
    int64_t value = 0;
    ASSERT_GE(av_opt_get_int(ctx->priv_data, "deadline", 0, &value), 0);
    EXPECT_EQ(value, 1) << "VPX_DL_REALTIME";
    ASSERT_GE(av_opt_get_int(ctx->priv_data, "lag-in-frames", 0, &value), 0);
    EXPECT_EQ(value, 0);
    ASSERT_GE(av_opt_get_int(ctx->priv_data, "cpu-used", 0, &value), 0);
    EXPECT_EQ(value, 8);
  }
}

TEST(WebmCodecs, KeyframeSpacingCountsTheTimeLineNotThePictures) {
  struct Case {
    const char* name;
    AVCodecID codec;
    std::vector<int64_t> pts;  // 10 fps
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"steady", AV_CODEC_ID_VP9, {0, 1, 19, 20, 21, 39, 40}, {0, 20, 40}},
      {"a jump over the due slot", AV_CODEC_ID_VP9, {0, 5, 26, 27, 45, 46}, {0, 26, 46}},
      {"VP8 alike", AV_CODEC_ID_VP8, {0, 19, 20}, {0, 20}},
      {"a time line that starts again", AV_CODEC_ID_VP9, {0, 25, 3, 4, 23}, {0, 25, 3, 23}},
      {"H.264 left to its encoder", AV_CODEC_ID_H264, {0, 20, 40}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavrix::CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(ctx);
    ctx->codec_id = c.codec;
    ctx->time_base = AVRational{1, 10};
    kavrix::FramePtr frame(av_frame_alloc());
    kavrix::KeyframeSpacing spacing;
    std::vector<int64_t> keys;
    for (int64_t pts : c.pts) {
      frame->pict_type = AV_PICTURE_TYPE_P;
      spacing.mark(ctx.get(), frame.get(), pts);
      if (frame->pict_type == AV_PICTURE_TYPE_I) {
        keys.push_back(pts);
      } else {
        EXPECT_EQ(frame->pict_type, AV_PICTURE_TYPE_NONE);
      }
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(WebmCodecs, SilenceTargetsFollowTheTracksRate) {
  EXPECT_EQ(kavrix::audio_target_samples(29, 30), 44100);
  EXPECT_EQ(kavrix::audio_target_samples(29, 30, 48000), 48000);
  EXPECT_EQ(kavrix::audio_target_samples(59, 60, 48000), 48000);
  EXPECT_EQ(kavrix::audio_target_samples(0, 30, 48000), 1600);
  int64_t pts = 0;
  std::vector<int64_t> sent;
  kavrix::send_audio_due(&pts, 29, 30, 960, 0, [&](int64_t p) { sent.push_back(p); }, 48000);
  ASSERT_EQ(sent.size(), 50u);  // 50 frames of 20 ms make the first second
  EXPECT_EQ(sent.back(), 49 * 960);
}

}  // namespace
