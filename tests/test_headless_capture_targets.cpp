// The monitor, cursor and window keys where no X server answers: nothing
// fails, the pictures are the headless screen's test pattern, and the
// reports say what was taken.
#include "headless.h"

#include <string>
#include <utility>

#include "kavrix.h"
#include "media_probe.h"
#include "png_decode.h"
#include "recording_jobs.h"
#include "temp_dir.h"

KAVRIX_HEADLESS_TESTS();

namespace {

struct HeadlessCase {
  const char* options;
  int width, height;
  const char* tail;  // the report's end, after "source"
};

TEST(HeadlessTargets, ScreenshotsTakeThePatternAndSayWhatWasAsked) {
  const HeadlessCase cases[] = {
      // The headless screen is one monitor, "screen".
      {R"({"monitor":0})", 1920, 1080,
       R"("pattern","x":0,"y":0,"monitor":{"index":0,"name":"screen"}})"},
      {R"({"monitor":"screen","region":{"x":10,"y":20,"w":30,"h":40}})", 30, 40,
       R"("pattern","x":10,"y":20,"monitor":{"index":0,"name":"screen"}})"},
      {R"({"window":4194311})", 1920, 1080,
       R"("pattern","x":0,"y":0,"window":4194311,"window_method":"missing"})"},
      // A value that is no X id is a missing window too, never the screen.
      {R"({"window":536870912})", 1920, 1080,
       R"("pattern","x":0,"y":0,"window":0,"window_method":"missing"})"},
      {R"({"cursor":true})", 1920, 1080, R"("pattern"})"},
      // A window wins over a monitor, by name or by index.
      {R"({"window":4194311,"monitor":"DP-1"})", 1920, 1080,
       R"("pattern","x":0,"y":0,"window":4194311,"window_method":"missing"})"},
      {R"({"window":4194311,"monitor":0})", 1920, 1080,
       R"("pattern","x":0,"y":0,"window":4194311,"window_method":"missing"})"},
  };
  kavrix_test::TempDir dir;
  const std::string plain = dir.file("plain.png");
  ASSERT_EQ(kavrix_screenshot(plain.c_str(), nullptr, nullptr), 0);
  for (const HeadlessCase& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = dir.file("t.png");
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, &report), 0) << kavrix_last_error();
    const std::string text = report;
    const std::string tail = std::string("\"source\":") + c.tail;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(png.height, static_cast<uint32_t>(c.height));
    // The test pattern of frame 0, the same bytes as without the keys.
    if (c.width == 1920 && c.height == 1080) {
      EXPECT_EQ(kavrix_test::read_file(path), kavrix_test::read_file(plain));
    }
  }
}

TEST(HeadlessTargets, RecordingsOfAWindowOrMonitorRecordThePattern) {
  kavrix_test::TempDir dir;
  // A window only where the pattern is asked for: with no server there is
  // no window to record.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"window":"0x400007","cursor":true,"fps":30,"test_pattern":true})",
       R"("x":0,"y":0,"width":1920,"height":1080,"window":4194311})"},
      {R"({"monitor":"screen","fps":30})",
       R"("x":0,"y":0,"width":1920,"height":1080,"monitor":{"index":0,"name":"screen"}})"},
      // A window wins over a monitor: the report names the window alone.
      {R"({"window":4194311,"monitor":"HDMI-1","fps":30,"test_pattern":true})",
       R"("x":0,"y":0,"width":1920,"height":1080,"window":4194311})"},
      {R"({"window":4194311,"monitor":0,"fps":30,"test_pattern":true})",
       R"("x":0,"y":0,"width":1920,"height":1080,"window":4194311})"},
  };
  for (const auto& [options, end] : cases) {
    SCOPED_TRACE(options);
    const std::string path = dir.file("t.mkv");
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), options, &job), 0) << kavrix_last_error();
    EXPECT_EQ(kavrix::g_jobs[job - 1].width, 1920);
    EXPECT_EQ(kavrix::g_jobs[job - 1].height, 1080);
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    const std::string text = report;
    const std::string tail = std::string("\"source\":\"pattern\",") + end;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const kavrix_test::ProbedFile file = kavrix_test::probe_media(path);
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_NE(file.video(), nullptr);
    EXPECT_EQ(file.video()->width, 1920);
  }
}

// A monitor that the screen does not have is refused, by screenshots and
// recordings alike, with the monitors there are; so is a recording of a
// window, which no headless screen has, unless the pattern is asked for.
TEST(HeadlessTargets, WhatIsNotThereIsRefusedBeforeAnyFileIsMade) {
  const std::pair<const char*, const char*> monitors[] = {
      {R"({"monitor":1})", R"(no monitor 1 on display 0: its monitors are 0 "screen")"},
      {R"({"monitor":"NOPE"})", R"(no monitor "NOPE" on display 0: its monitors are 0 "screen")"},
      {R"({"monitor":-1})", R"(no such monitor on display 0: its monitors are 0 "screen")"},
      {R"({"monitor":5,"test_pattern":true})",
       R"(no monitor 5 on display 0: its monitors are 0 "screen")"},
  };
  kavrix_test::TempDir dir;
  const std::string shot = dir.file("m.png");
  const std::string video = dir.file("m.mkv");
  for (const auto& [options, message] : monitors) {
    SCOPED_TRACE(options);
    EXPECT_EQ(kavrix_screenshot(shot.c_str(), options, nullptr), -2);
    EXPECT_STREQ(kavrix_last_error(), message);
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(video.c_str(), options, &job), -2);
    EXPECT_STREQ(kavrix_last_error(), message);
    if (job > 0) kavrix_stop(job, nullptr);
  }
  const std::pair<const char*, const char*> windows[] = {
      {R"({"window":"0x2000ff"})", "no window 0x2000ff"},
      {R"({"window":"0x2000ff","monitor":0})", "no window 0x2000ff"},
      {R"({"window":"0x20000000"})",
       R"(no window: "window" is not an X window id (1 to 0x1fffffff))"},
  };
  for (const auto& [options, message] : windows) {
    SCOPED_TRACE(options);
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(video.c_str(), options, &job), -2);
    EXPECT_STREQ(kavrix_last_error(), message);
    if (job > 0) kavrix_stop(job, nullptr);
  }
  EXPECT_FALSE(kavrix_test::file_exists(shot));
  EXPECT_FALSE(kavrix_test::file_exists(video));
}

}  // namespace
