// Quality controls of a recording ("crf", "preset") and the GIF conversion:
// the options are checked against the file's codec, the encoders get them
// (read back from the files), and the GIF made in parallel parts is the one
// the single ffmpeg command makes, with its progress in the status report.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "common/capture_options.h"
#include "kavrix.h"
#include "record/encoders.h"
#include "record/gif_conversion.h"
#include "record/job_table.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::TempDir;

// The names in a folder, sorted.
std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, and the tests compare with lists written in order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message quality_options_error gives, "" for none.
std::string quality_error(const char* options, const char* path) {
  // The result of parsing is not looked at: the refusals tested here come from
  // quality_options_error. It needs the path too, since the file's ending decides the codec and
  // with it the crf range.
  kavrix::CaptureOptions o;
  kavrix::parse_options(options, &o);
  char message[256] = "";
  return kavrix::quality_options_error(o, path, message, sizeof message) ? message : "";
}

TEST(QualityOptions, CrfRangeFollowsTheCodecAndBadValuesAreRefused) {
  const struct {
    const char* options;
    const char* path;
    const char* error;  // "" for accepted
  } cases[] = {
      {R"({})", "a.mp4", ""},
      {R"({"crf":null,"preset":null})", "a.mp4", ""},
      {R"({"crf":0})", "a.mp4", ""},
      {R"({"crf":51})", "a.mkv", ""},
      {R"({"crf":52})", "a.mp4", "crf 52 is out of range: 0 to 51 for H.264"},
      {R"({"crf":63})", "a.webm", ""},
      {R"({"crf":63})", "A.WEBM", ""},
      {R"({"crf":64})", "a.webm", "crf 64 is out of range: 0 to 63 for VP9"},
      // A GIF job records H.264 into its intermediate MP4.
      {R"({"crf":60,"gif":true})", "a.webm", "crf 60 is out of range: 0 to 51 for H.264"},
      {R"({"crf":-1})", "a.mp4", "crf -1 is out of range: 0 to 51 for H.264"},
      {R"({"crf":4294967319})", "a.mp4", "crf 2147483647 is out of range: 0 to 51 for H.264"},
      {R"({"crf":23.5})", "a.mp4", "crf takes an integer, 0 to 51 for H.264"},
      {R"({"crf":"23"})", "a.webm", "crf takes an integer, 0 to 63 for VP9"},
      {R"({"crf":23,"bitrate_kbps":4000})", "a.mp4",
       "crf and bitrate_kbps cannot go together: crf sets a constant quality, bitrate_kbps a "
       "bit rate"},
      // An unusable bit rate is no bit rate, as everywhere.
      {R"({"crf":23,"bitrate_kbps":50})", "a.mp4", ""},
      {R"({"preset":"veryslow"})", "a.mp4", ""},
      {R"({"preset":"placebo","crf":30})", "a.webm", ""},
      {R"({"preset":"fastest"})", "a.mp4",
       "unknown preset 'fastest': ultrafast, superfast, veryfast, faster, fast, medium, slow, "
       "slower, veryslow, placebo"},
      {R"({"preset":"Medium"})", "a.mp4", "unknown preset 'Medium': ultrafast, superfast, "
                                          "veryfast, faster, fast, medium, slow, slower, "
                                          "veryslow, placebo"},
      {R"({"preset":""})", "a.mp4", "preset takes a name: ultrafast, superfast, veryfast, "
                                    "faster, fast, medium, slow, slower, veryslow, placebo"},
      {R"({"preset":"fast\u0000"})", "a.mp4", "preset takes a name: ultrafast, superfast, "
                                              "veryfast, faster, fast, medium, slow, slower, "
                                              "veryslow, placebo"},
      {R"({"preset":3})", "a.mp4", "preset takes a name: ultrafast, superfast, veryfast, "
                                   "faster, fast, medium, slow, slower, veryslow, placebo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_error(c.options, c.path), c.error) << c.options << " " << c.path;
  }
}

TEST(QualityOptions, VpxSpeedMapsThePresetNames) {
  // The rows around the change of deadline matter most: "faster" is still realtime at 5, and
  // "fast", the next name, is already good at 4. veryslow and placebo share cpu_used 0 and differ
  // only in the deadline.
  const struct {
    const char* preset;
    const char* deadline;
    int cpu_used;
  } cases[] = {{"ultrafast", "realtime", 8}, {"faster", "realtime", 5}, {"fast", "good", 4},
               {"medium", "good", 3},        {"veryslow", "good", 0},   {"placebo", "best", 0}};
  for (const auto& c : cases) {
    const kavrix::VpxSpeed speed = kavrix::vpx_speed_for(kavrix::preset_index(c.preset));
    EXPECT_STREQ(speed.deadline, c.deadline) << c.preset;
    EXPECT_EQ(speed.cpu_used, c.cpu_used) << c.preset;
  }
  // No preset: the realtime speed recordings always had.
  EXPECT_STREQ(kavrix::vpx_speed_for(-1).deadline, "realtime");
  EXPECT_EQ(kavrix::vpx_speed_for(-1).cpu_used, 8);
}

TEST(QualityOptions, StartRefusesThemWithTheArgumentCodeAndMakesNoFile) {
  TempDir dir;
  const struct {
    const char* name;
    const char* options;
    const char* error;
  } cases[] = {
      {"a.mp4", R"({"test_pattern":true,"crf":52})", "crf 52 is out of range: 0 to 51 for H.264"},
      {"a.webm", R"({"test_pattern":true,"crf":70})", "crf 70 is out of range: 0 to 63 for VP9"},
      {"a.mkv", R"({"test_pattern":true,"preset":"warp"})", "unknown preset 'warp'"},
      {"a.gif", R"({"test_pattern":true,"gif":true,"crf":20,"bitrate_kbps":900})",
       "crf and bitrate_kbps cannot go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // A value no refused start may touch: the caller's job number has to stay as it was.
    int32_t job = 77;
    EXPECT_EQ(kavrix_start(dir.file(c.name).c_str(), c.options, &job), KAVRIX_E_ARGUMENT);
    EXPECT_EQ(job, 77);
    // rfind from position 0 tests for a prefix, so the rows can leave out the long tail of a
    // message, such as the list of presets.
    EXPECT_EQ(std::string(kavrix_last_error()).rfind(c.error, 0), 0u) << kavrix_last_error();
  }
  EXPECT_TRUE(entries(dir).empty());
}

// The x264 settings string in the H.264 stream ("... rc=crf ... crf=18.0 ...").
std::string x264_settings(const std::string& path) {
  // x264 writes its settings as plain text into the stream, so a search through the raw bytes
  // finds them without parsing the container. The text runs up to the next NUL; if there is none,
  // substr takes the rest of the file.
  const std::string data = read_file(path);
  const size_t at = data.find("x264 - core");
  if (at == std::string::npos) return "";
  return data.substr(at, data.find('\0', at) - at);
}

class QualityRecording : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left a test early, and before dir_ is destroyed, so no job
  // still writes into the folder at that point.
  void TearDown() override { kavrix_test::stop_all_jobs(); }

  // Records `frames` pictures of the test pattern; gives the stop report.
  std::string record(const std::string& path, const std::string& options, int64_t frames) {
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(path.c_str(), options.c_str(), &job), 0) << kavrix_last_error();
    // Fatal assertions work only in functions that return void, so a failed start is recorded
    // above and ends here with an empty report. report_integer then gives -1 for every key.
    if (job == 0) return "";
    EXPECT_TRUE(kavrix_test::wait_for_frames(job, frames, 120000));
    const char* report = nullptr;
    EXPECT_EQ(kavrix_stop(job, &report), 0);
    return report ? report : "";
  }

  TempDir dir_;
};

int64_t report_integer(const std::string& report, const char* key) {
  // The opening quote is part of the search, so "frames" does not match inside "dropped_frames". A
  // missing key gives -1, which tells it apart from a real 0.
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = report.find(k);
  return at == std::string::npos ? -1 : std::atoll(report.c_str() + at + k.size());
}

// The video packets that ffprobe counts in the file; -1 when it fails.
int64_t ffprobe_video_packets(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // ffprobe's output goes into the pipe. Both original ends are closed afterwards, leaving
    // standard output as the child's only hold on it.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execlp("ffprobe", "ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
           "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if ffprobe could not be run. _exit skips the exit handlers and buffers copied
    // from the test process, and the parent turns the 127 into -1.
    _exit(127);
  }
  // The parent's write end has to go before the reading starts, or read would never see the end of
  // the output.
  close(fds[1]);
  std::string out;
  char buffer[256];
  // Reads to the end before waiting for the child: the other way round, a child blocked on a full
  // pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::atoll(out.c_str());
}

TEST_F(QualityRecording, EachContainerRecordsAtTheConstantQualityAskedFor) {
  // Has no braces of its own, so that each recording can add its crf and preset before closing the
  // object.
  const char* base = R"("test_pattern":true,"fps":20,"region":{"w":320,"h":240})";
  for (const char* ext : {".mp4", ".mkv", ".webm"}) {
    SCOPED_TRACE(ext);
    const bool vp9 = std::strcmp(ext, ".webm") == 0;
    const std::string fine = dir_.file(std::string("fine") + ext);
    const std::string coarse = dir_.file(std::string("coarse") + ext);
    const std::string fine_report =
        record(fine, std::string("{") + base + R"(,"crf":4,"preset":"veryfast"})", 20);
    // The coarse value follows the codec: 60 is valid for VP9 but above H.264's limit of 51. No
    // preset is given, so this one runs at the default speed.
    const std::string coarse_report =
        record(coarse, std::string("{") + base + (vp9 ? R"(,"crf":60})" : R"(,"crf":45})"), 20);
    for (const auto& [path, report] : {std::pair{fine, fine_report}, {coarse, coarse_report}}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
      const auto probed = kavrix_test::probe_media(path);
      ASSERT_TRUE(probed.ok) << probed.error;
      ASSERT_TRUE(probed.video());
      EXPECT_EQ(probed.video()->codec, vp9 ? "vp9" : "h264");
      // The time line and the reports as without crf: a packet a picture,
      // as ffprobe counts them too.
      EXPECT_EQ(probed.video()->packets, report_integer(report, "frames")) << report;
      EXPECT_EQ(ffprobe_video_packets(path), report_integer(report, "frames")) << report;
      EXPECT_EQ(report_integer(report, "dropped_frames"), 0) << report;
    }
    // The quality shows in the sizes: at crf 4 the same pictures take far more.
    EXPECT_GT(read_file(fine).size(), 2 * read_file(coarse).size());
    // The settings text is x264's own; for VP9 the codec name and the sizes have to do.
    if (!vp9) {
      const std::string fine_settings = x264_settings(fine);
      EXPECT_NE(fine_settings.find(" rc=crf "), std::string::npos) << fine_settings;
      EXPECT_NE(fine_settings.find(" crf=4.0 "), std::string::npos) << fine_settings;
      // veryfast, where the default ultrafast has no CABAC.
      EXPECT_NE(fine_settings.find(" cabac=1 "), std::string::npos) << fine_settings;
      EXPECT_NE(x264_settings(coarse).find(" crf=45.0 "), std::string::npos);
    }
  }
}

TEST_F(QualityRecording, WithoutThemTheBitRateAndTheUltrafastPresetStay) {
  const std::string path = dir_.file("plain.mp4");
  record(path, R"({"test_pattern":true,"fps":20,"region":{"w":320,"h":240}})", 10);
  const std::string settings = x264_settings(path);
  EXPECT_NE(settings.find(" rc=abr "), std::string::npos) << settings;
  // The spaces on both sides make the match exact: without the last one, 80000 would pass as 8000.
  EXPECT_NE(settings.find(" bitrate=8000 "), std::string::npos) << settings;
  EXPECT_NE(settings.find(" cabac=0 "), std::string::npos) << settings;
}

// A GIF's frames as decoded pixels, its delays and its size.
struct GifPictures {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int> delays;
  int width = 0, height = 0;
};

// If nothing decodes, the frames stay empty and the size 0 x 0. Otherwise the size is that of the
// last picture.
GifPictures gif_pictures(const std::string& path) {
  GifPictures g;
  for (const auto& p : kavrix_test::decode_video(path, 100000)) {
    g.frames.push_back(p.rgb);
    g.width = p.width;
    g.height = p.height;
  }
  g.delays = kavrix_test::gif_delays(path);
  return g;
}

// Adds nothing to the fixture: the GIF tests get record(), dir_ and the clean-up under a suite
// name of their own.
class GifParts : public QualityRecording {};

TEST_F(GifParts, ConversionInPartsMakesTheFramesAndDelaysOfTheOneCommand) {
  // An intermediate file as a GIF job writes it: H.264 in MP4, no sound.
  const std::string mp4 = dir_.file("in.mp4");
  record(mp4, R"({"test_pattern":true,"fps":25,"audio":"none","region":{"w":192,"h":144}})",
         40);
  // Counted in the file, since the job may record more than the 40 pictures waited for before the
  // stop takes hold.
  const int64_t pictures = kavrix_test::probe_media(mp4).video()->packets;
  ASSERT_GE(pictures, 40);
  // With -1 no last delay is asked for. At 25 fps a picture lasts 4 hundredths of a second, so a
  // last delay of 37 can only come from the argument.
  for (const int final_delay : {-1, 37}) {
    SCOPED_TRACE(final_delay);
    const std::string one = dir_.file("one.gif");
    const std::string parts = dir_.file("parts.gif");
    // Both rounds write to the same two names, so the count of three files at the end of the loop
    // holds for the second as well.
    ASSERT_EQ(kavrix::run_gif_conversion(mp4.c_str(), one.c_str(), 25, nullptr, 0, final_delay),
              0);
    std::vector<int> seen;
    // The parts are converted in parallel, so the callback may be called from more than one
    // thread. After the conversion has returned, seen is read without the lock.
    std::mutex mutex;
    // Given as large enough for parts (the pictures are small, for speed).
    kavrix::GifConversionInfo info{pictures, 1920, 1080, [&](int percent) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     seen.push_back(percent);
                                   }};
    ASSERT_EQ(kavrix::run_gif_conversion(mp4.c_str(), parts.c_str(), 25, nullptr, 0, final_delay,
                                         &info),
              0);
    const GifPictures a = gif_pictures(one), b = gif_pictures(parts);
    EXPECT_EQ(b.frames.size(), static_cast<size_t>(pictures));
    EXPECT_EQ(a.frames.size(), b.frames.size());
    // Compared inside EXPECT_TRUE, so that a difference does not print whole pictures of pixel
    // values.
    EXPECT_TRUE(a.frames == b.frames) << "pixels differ";
    EXPECT_EQ(a.delays, b.delays);
    // The GIF takes its size from the file, not from the 1920 x 1080 given in info.
    EXPECT_EQ(b.width, 192);
    EXPECT_EQ(b.height, 144);
    if (final_delay >= 0) {
      ASSERT_FALSE(b.delays.empty());
      EXPECT_EQ(b.delays.back(), final_delay);
    }
    // Progress: growing, ending at 100 once the GIF is whole.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_GE(seen.front(), 0);
    // The passes' folder is gone: only the files of the test are left.
    EXPECT_EQ(entries(dir_).size(), 3u);
  }
}

// Sets an environment variable for its lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied before setenv runs, because changing the variable can invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  // A copy would put the old PATH back a second time, at the end of its own life.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

TEST_F(GifParts, WhereAPassFailsTheOneCommandMakesTheGif) {
  const std::string mp4 = dir_.file("in.mp4");
  record(mp4, R"({"test_pattern":true,"fps":25,"audio":"none","region":{"w":96,"h":64}})", 30);
  const std::string reference = dir_.file("one.gif");
  ASSERT_EQ(kavrix::run_gif_conversion(mp4.c_str(), reference.c_str(), 25), 0);
  const GifPictures expected = gif_pictures(reference);
  // Stand-ins for ffmpeg that fail one kind of pass and run the real one
  // otherwise.
  const struct {
    // The scripts know a pass by its arguments: -update marks the palette pass, trim= the mapping
    // of a part. The third finds the output file as the last argument: with 12 arguments, eval
    // sees last=${12}. It strips a leading file:, writes junk there and exits with 0, so the exit
    // code alone cannot reveal the failure.
    const char* what;
    const char* script;
  } cases[] = {
      {"the palette pass fails", "case \"$*\" in *-update*) exit 1;; esac\n"},
      {"a part's mapping fails", "case \"$*\" in *trim=*) exit 1;; esac\n"},
      {"a part writes no GIF",
       "case \"$*\" in *trim=*) eval last=\\${$#}; echo junk > \"${last#file:}\"; exit 0;; "
       "esac\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir bin;
    {
      std::ofstream script(bin.file("ffmpeg"));
      // The real program is called by its full path, since the bare name would find this script
      // again and loop. The block closes the file before it is run: Linux refuses to execute a
      // file still open for writing.
      script << "#!/bin/sh\n" << c.script << "exec /usr/bin/ffmpeg \"$@\"\n";
    }
    ASSERT_EQ(chmod(bin.file("ffmpeg").c_str(), 0755), 0);
    ScopedPath path(bin.path() + ":/usr/bin:/bin");
    std::vector<int> seen;
    kavrix::GifConversionInfo info{30, 1920, 1080, [&](int percent) { seen.push_back(percent); }};
    const std::string out = dir_.file("parts.gif");
    // A failed pass is no error to the caller: the result is still 0, and the GIF has to equal the
    // reference.
    ASSERT_EQ(kavrix::run_gif_conversion(mp4.c_str(), out.c_str(), 25, nullptr, 0, -1, &info), 0);
    const GifPictures got = gif_pictures(out);
    EXPECT_EQ(got.frames.size(), expected.frames.size());
    EXPECT_TRUE(got.frames == expected.frames) << "pixels differ";
    EXPECT_EQ(got.delays, expected.delays);
    // The share shown never goes back, though the one command starts over.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"in.mp4", "one.gif", "parts.gif"}));
  }
}

TEST_F(GifParts, JoinRefusesPartsThatDoNotFit) {
  const std::string mp4 = dir_.file("in.mp4");
  record(mp4, R"({"test_pattern":true,"fps":25,"audio":"none","region":{"w":64,"h":48}})", 12);
  const std::string a = dir_.file("a.gif"), b = dir_.file("b.gif");
  ASSERT_EQ(kavrix::run_gif_conversion(mp4.c_str(), a.c_str(), 25), 0);
  // Another palette: the same pictures darkened.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + a + " -vf 'lutrgb=r=val/2,split[x][y];"
                         "[x]palettegen[p];[y][p]paletteuse' " + b)
                            .c_str()),
            0);
  const std::string ga = read_file(a), gb = read_file(b);
  std::string joined;
  // A GIF joined to itself has the same size and palette on both sides, so this must succeed and
  // shows that the refusals below come from the parts.
  ASSERT_TRUE(kavrix::join_gif_parts({ga, ga}, &joined));
  // Two parts of the same frames, the first's last one left out.
  {
    std::ofstream(dir_.file("joined.gif"), std::ios::binary) << joined;
    const size_t n = kavrix_test::gif_delays(a).size();
    ASSERT_GE(n, 12u);
    // With 12 frames in the file, the joined one has 11 + 12 = 23.
    EXPECT_EQ(kavrix_test::gif_delays(dir_.file("joined.gif")).size(), 2 * n - 1);
  }
  // The last row keeps only the 6 byte signature, the 7 byte screen descriptor and a palette of
  // 256 colours at 3 bytes each, 13 + 768 bytes, then adds the trailer ";". It is well formed but
  // has no last frame to leave out. Faults are placed in the first part as well as in the second,
  // so both have to be checked.
  const struct {
    const char* what;
    std::vector<std::string> parts;
  } refused[] = {
      {"none", {}},
      {"no GIF", {ga, "not a gif"}},
      {"cut short", {ga, ga.substr(0, ga.size() / 2)}},
      {"no trailer", {ga.substr(0, ga.size() - 1), ga}},
      {"another palette", {ga, gb}},
      {"a part to cut without frames", {ga.substr(0, 13 + 768) + ";", ga}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(kavrix::join_gif_parts(c.parts, &joined)) << c.what;
  }
}

TEST_F(GifParts, StatusShowsTheConversionWhileTheStopWaitsForIt) {
  const std::string gif = dir_.file("clip.gif");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(gif.c_str(),
                         R"({"test_pattern":true,"gif":true,"fps":25,"region":{"w":640,"h":480}})",
                         &job),
            0)
      << kavrix_last_error();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 40, 120000));
  const char* status = nullptr;
  ASSERT_EQ(kavrix_status(job, &status), 0);
  // While the job records there is no such key; it belongs to the conversion.
  EXPECT_EQ(std::string(status).find("gif_percent"), std::string::npos) << status;

  std::atomic<bool> done{false};
  std::string report;
  // The stop returns only when the GIF is made, so it runs on its own thread while this one asks
  // for the status.
  std::thread stopper([&] {
    const char* out = nullptr;
    // Must not be an ASSERT: that would leave the lambda before done is set, and the loop below
    // would never end.
    EXPECT_EQ(kavrix_stop(job, &out), 0);
    report = out ? out : "";
    done = true;
  });
  std::vector<int64_t> seen;
  while (!done) {
    // The job may be gone between the test of done and this call, so a failing status is passed
    // over, not counted as an error.
    if (kavrix_status(job, &status) == 0) {
      const std::string s = status;
      // The conversion has a key of its own: progress_percent stays first in the report, and at 0,
      // all the while.
      EXPECT_EQ(s.rfind("{\"progress_percent\":0,", 0), 0u) << s;
      const int64_t percent = report_integer(s, "gif_percent");
      // Keeps changes only and skips reports without the key: -1, 0, 0, 12 leaves 0, 12.
      if (percent >= 0 && (seen.empty() || seen.back() != percent)) seen.push_back(percent);
    }
    kavrix_test::sleep_for_ms(5);
  }
  // report is written by the other thread, and after the join it can be read without a lock.
  stopper.join();
  EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Not required to reach 100: the last step can fall between two polls, which are 5 ms apart.
  EXPECT_LE(seen.back(), 100);
  EXPECT_EQ(static_cast<int64_t>(kavrix_test::gif_delays(gif).size()),
            report_integer(report, "frames"));
  // The intermediate MP4 is gone once the stop has returned.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"clip.gif"});
}

}  // namespace
