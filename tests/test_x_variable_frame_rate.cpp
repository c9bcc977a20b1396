// Recordings with "frame_rate_mode":"variable" of a still screen that a
// client repaints at known pictures: the files hold a packet only where the
// picture changed, last as long as the time line, show the right picture at
// every moment (inside the still stretches, and after the last change up to
// the end) and keep key pictures at most two seconds apart on the time line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "prepared_screen.h"
#include "record/capture_loop.h"
#include "record/job_table.h"
#include "record/media_output.h"
#include "kavrix.h"
#include "media_probe.h"
#include "wait_until.h"

namespace {

constexpr int kFps = 30;
// The screen's colours in turn: red from the start, then green, then blue.
constexpr unsigned long kColours[] = {0xFF0000, 0x00FF00, 0x0000FF};
// Green comes after picture 10 and blue 75 pictures later (2.5 s, past the
// grabber's whole read every two seconds and the key picture spacing); the
// recording is stopped 75 pictures after that.
constexpr int64_t kPaintAfter[] = {10, 85};
constexpr int64_t kStopAfter = 160;

kavrix_test::Rgb red(int, int) { return {255, 0, 0}; }
using VariableFrameRate = kavrix_test::PaintedScreenTest<320, 240, &red>;

// Run by the worker after each picture (g_picture_sent_hook): paints the
// next colour over the screen after the pictures of kPaintAfter, before the
// next picture is taken, and notes the slot of the first picture after each
// paint, which shows it (the grab's round trip sees every paint before it).
struct Script {
  Display* d = nullptr;
  GC gc{};
  Window root = 0;
  int painted = 0;
  bool pending = false;
  int64_t shown_from[2] = {-1, -1};
  int64_t last_slot = -1;
  std::atomic<int64_t> pictures{0};
};
Script* g_script = nullptr;

void run_script(const kavrix::RecordingJob& job, int64_t frame) {
  Script& s = *g_script;
  const int64_t slot = job.timeline_frames.load() - 1;
  if (s.pending) {
    s.shown_from[s.painted - 1] = slot;
    s.pending = false;
  }
  if (s.painted < 2 && frame == kPaintAfter[s.painted]) {
    XSetForeground(s.d, s.gc, kColours[s.painted + 1]);
    XFillRectangle(s.d, s.root, s.gc, 0, 0, 320, 240);
    XSync(s.d, False);
    ++s.painted;
    s.pending = true;
  }
  s.last_slot = slot;
  s.pictures.store(frame + 1);
}

double number_after(const std::string& report, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = report.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + needle.size(), nullptr);
}

// 0 red, 1 green, 2 blue, -1 none of them, at the picture's centre.
int colour_of(const kavrix_test::DecodedPicture& p) {
  const int x = p.width / 2, y = p.height / 2;
  const int r = p.r(x, y), g = p.g(x, y), b = p.b(x, y);
  if (r > 200 && g < 60 && b < 60) return 0;
  if (g > 200 && r < 60 && b < 60) return 1;
  if (b > 200 && r < 60 && g < 60) return 2;
  return -1;
}

struct Container {
  const char* name;
  bool gif;
  double tolerance;  // the container's rounding of times, seconds
  // The file gives the last picture's length (H.264 in MP4, MOV, Matroska);
  // WebM's VP9 blocks carry none, and libavformat guesses one from the
  // pictures' rate.
  bool last_length;
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

class VariableFrameRateFiles : public VariableFrameRate,
                               public ::testing::WithParamInterface<Container> {};

TEST_P(VariableFrameRateFiles, OnlyChangesAreEncodedAndEveryMomentShowsItsPicture) {
  const Container& c = GetParam();
  Script script;
  script.d = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(script.d, nullptr);
  script.root = DefaultRootWindow(script.d);
  script.gc = XCreateGC(script.d, script.root, 0, nullptr);
  g_script = &script;
  kavrix::g_picture_sent_hook = &run_script;

  const std::string path = dir_.file(c.name);
  const std::string options = std::string("{\"fps\":") + std::to_string(kFps) +
                              ",\"frame_rate_mode\":\"variable\"" +
                              (c.gif ? ",\"gif\":true}" : "}");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), options.c_str(), &job), 0) << kavrix_last_error();
  EXPECT_TRUE(kavrix_test::wait_until([&] { return script.pictures.load() >= kStopAfter; }));
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  kavrix::g_picture_sent_hook = nullptr;
  g_script = nullptr;
  XFreeGC(script.d, script.gc);
  XCloseDisplay(script.d);
  const std::string report = stopped;
  SCOPED_TRACE(report);
  ASSERT_EQ(report.find("\"error\""), std::string::npos);
  ASSERT_GE(script.shown_from[1], 0);

  // The file lasts as long as the time line, as with a constant rate.
  const double frame_s = 1.0 / kFps;
  const double length = static_cast<double>(script.last_slot + 1) / kFps;
  EXPECT_EQ(number_after(report, "frames"), static_cast<double>(script.pictures.load()));
  EXPECT_NEAR(number_after(report, "duration_s"), length, 0.005 + 1e-9);
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_NEAR(probed.duration_s, length, c.tolerance + 1e-9);
  if (c.last_length) {
    EXPECT_NEAR(probed.video()->end_s, length, c.tolerance + 1e-9);
  }
  // Three colours, and the last picture once more at the last slot: no
  // packet for the slots in between, nor for the grabber's whole reads of
  // the unchanged screen.
  if (!c.gif) {
    EXPECT_EQ(probed.video()->packets, 4) << "of " << script.pictures.load() << " pictures";
    // The silent track follows the time line, not the pictures.
    ASSERT_NE(probed.audio(), nullptr);
    // (Within three Opus frames: WebM's silence ends near, not before.)
    EXPECT_NEAR(probed.audio()->end_s, length, 3 * 960 / 48000.0);
    const kavrix_test::DecodeCheck check = kavrix_test::decode_every_packet(path);
    EXPECT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.failed, 0);
  } else {
    EXPECT_LE(probed.video()->packets, 4);
  }

  std::vector<kavrix_test::DecodedPicture> pictures = kavrix_test::decode_video(path, 100);
  ASSERT_FALSE(pictures.empty());
  std::stable_sort(pictures.begin(), pictures.end(),
                   [](const auto& a, const auto& b) { return a.pts_s < b.pts_s; });
  for (const auto& p : pictures) ASSERT_GE(p.pts_s, 0) << "every picture has its time";
  EXPECT_NEAR(pictures.front().pts_s, 0, c.tolerance + 1e-9);
  EXPECT_NEAR(pictures.back().pts_s, static_cast<double>(script.last_slot) * frame_s,
              c.tolerance + 1e-9)
      << "the last picture comes at the last slot";
  // The picture shown at the middle of slot k: the last one that began
  // at or before it.
  auto shown_at = [&](int64_t k) {
    const double t = (static_cast<double>(k) + 0.5) * frame_s;
    int colour = -2;
    for (const auto& p : pictures) {
      if (p.pts_s > t) break;
      colour = colour_of(p);
    }
    return colour;
  };
  auto expected_at = [&](int64_t k) {
    return k < script.shown_from[0] ? 0 : k < script.shown_from[1] ? 1 : 2;
  };
  const int64_t green = script.shown_from[0], blue = script.shown_from[1];
  const int64_t last = script.last_slot;
  for (const int64_t k : {int64_t{0}, green - 1, green, green + 1, (green + blue) / 2, blue - 1,
                          blue, (blue + last) / 2, last - 1, last}) {
    EXPECT_EQ(shown_at(k), expected_at(k)) << "slot " << k << " (green from " << green
                                           << ", blue from " << blue << ", last " << last << ")";
  }

  // Every picture has a key picture at most two seconds before it on the
  // time line, also after a still stretch longer than that.
  if (!c.gif) {
    double last_key = -1e9;
    for (const auto& p : pictures) {
      if (p.key) last_key = p.pts_s;
      EXPECT_LE(p.pts_s - last_key, 2.0 + c.tolerance + 1e-9) << "picture at " << p.pts_s;
    }
  }
}

// The test pattern changes with every picture and is read whole each time:
// every slot is encoded, each picture its own (a whole read is compared with
// the picture before, and where it differs it is the one sent).
TEST(VariableFrameRatePattern, AWholeReadThatDiffersIsEncodedEverySlot) {
  kavrix_test::TempDir dir;
  const std::string path = dir.file("pattern.mkv");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(),
                         "{\"test_pattern\":true,\"fps\":20,\"frame_rate_mode\":\"variable\","
                         "\"region\":{\"x\":0,\"y\":0,\"w\":320,\"h\":240}}",
                         &job),
            0)
      << kavrix_last_error();
  const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
  EXPECT_TRUE(kavrix_test::wait_until([&] { return slot.frames.load() >= 20; }));
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  const std::string report = stopped;
  SCOPED_TRACE(report);
  const double frames = number_after(report, "frames");
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(static_cast<double>(probed.video()->packets), frames);
  EXPECT_NEAR(probed.duration_s, number_after(report, "duration_s"), 0.005 + 0.002);
  // Picture n of the pattern: red 7n, green 3n + y, blue 5n + x.
  const std::vector<kavrix_test::DecodedPicture> pictures = kavrix_test::decode_video(path, 100);
  ASSERT_EQ(static_cast<double>(pictures.size()), frames);
  const int x = 100, y = 60;
  for (size_t n = 0; n < pictures.size(); ++n) {
    const kavrix_test::DecodedPicture& p = pictures[n];
    EXPECT_NEAR(p.r(x, y), (7 * n) % 256, 12) << "picture " << n;
    EXPECT_NEAR(p.g(x, y), (3 * n + y) % 256, 12) << "picture " << n;
    EXPECT_NEAR(p.b(x, y), (5 * n + x) % 256, 12) << "picture " << n;
  }
}

// Rows reported changed that hold what they held (damage reported twice, a
// paint of the same pixels) are no change: only pictures whose converted
// rows differ are encoded, however the rows were reported.
TEST(VariableFrameRateRows, RowsReportedChangedAreEncodedOnlyWhereTheyDiffer) {
  kavrix_test::TempDir dir;
  const std::string path = dir.file("rows.mkv");
  constexpr int kW = 64, kH = 48;
  kavrix::MediaOutput output;
  char error[256] = {};
  ASSERT_TRUE(output.open(path.c_str(), {kW, kH, 10, 400000, false, true}, error, sizeof error))
      << error;
  std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4, 0x40);
  auto paint = [&](int row, uint8_t value) {
    std::memset(pixels.data() + static_cast<size_t>(row) * kW * 4, value, kW * 4);
  };
  auto bands = [](int32_t first, int32_t end) {
    kavrix::ChangedRows c;
    c.whole = false;
    c.bands = {{first, end}};
    return c;
  };
  const struct {
    int paint_row;  // -1: nothing painted
    int32_t first, end;
    bool encoded;
  } steps[] = {
      {-1, 10, 20, false},  // the same rows again
      {15, 10, 20, true},   // a row of the band changed
      {-1, 0, kH, false},   // every row, unchanged
      {30, 29, 31, true},   // one row, at an odd place
      {-1, 29, 31, false},
      {47, 46, kH, true},   // the last row
      {-1, 46, kH, false},
  };
  kavrix::ChangedRows whole;
  output.encode_picture(0, pixels.data(), kW * 4, whole);
  int expected = 1;
  int64_t pts = 1;
  for (const auto& step : steps) {
    if (step.paint_row >= 0) paint(step.paint_row, static_cast<uint8_t>(0x80 + pts));
    output.encode_picture(pts++, pixels.data(), kW * 4, bands(step.first, step.end));
    if (step.encoded) ++expected;
  }
  output.close();
  const kavrix_test::ProbedFile probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  // And the last picture once more at the last slot.
  EXPECT_EQ(probed.video()->packets, expected + 1);
}

INSTANTIATE_TEST_SUITE_P(Containers, VariableFrameRateFiles,
                         ::testing::Values(Container{"v.mp4", false, 0.001, true},
                                           Container{"v.mov", false, 0.001, true},
                                           Container{"v.mkv", false, 0.002, true},
                                           Container{"v.webm", false, 0.002, false},
                                           Container{"v.gif", true, 0.01, true}),
                         [](const ::testing::TestParamInfo<Container>& info) {
                           std::string name = info.param.name;
                           return name.substr(name.find('.') + 1);
                         });

}  // namespace
