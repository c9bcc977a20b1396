// Monitors as RandR lists them on Xvfb (set up with `xrandr --setmonitor`),
// and servers of two screens: the probe report, and screenshots and
// recordings of one monitor.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

#include "kavrix.h"
#include "media_probe.h"
#include "png_decode.h"
#include "prepared_screen.h"
#include "recording_jobs.h"
#include "temp_dir.h"
#include "x_paint.h"
#include "xvfb_server.h"

namespace {

using kavrix_test::ScopedDisplayEnv;
using kavrix_test::XvfbServer;

// Runs xrandr against `display`; gives its exit status.
int xrandr(const std::string& display, const std::string& args) {
  // The DISPLAY prefix holds for this one command, so the test process keeps its own environment.
  // The result is the raw status of std::system, good only for comparing with 0.
  const std::string command = "DISPLAY=" + display + " xrandr " + args + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// Null or malformed text gives a document that is not an object, so callers check IsObject()
// before they index it. The strings are copied into the document.
rapidjson::Document parse(const char* text) {
  rapidjson::Document doc;
  doc.Parse(text ? text : "");
  return doc;
}

struct Rect {
  int x, y, w, h;
};

// Every pixel of the PNG against the painted screen at `r`.
void expect_painted(const std::string& path, const Rect& r, int seed = 0) {
  const kavrix_test::DecodedPng png = kavrix_test::decode_png(path);
  // A failed ASSERT in this helper ends the helper only; the calling test goes on.
  ASSERT_TRUE(png.ok) << png.error;
  // Both sizes must hold before the loop runs, since it indexes the decoded bytes with r.w as the
  // row length.
  ASSERT_EQ(png.width, static_cast<uint32_t>(r.w));
  ASSERT_EQ(png.height, static_cast<uint32_t>(r.h));
  // Differences are counted and reported once: a 640 x 800 monitor has 512000 pixels, too many for
  // one expectation each.
  int64_t wrong = 0;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      // The coordinates are absolute on the screen. Pixel (0, 0) of a shot of R must equal the
      // painted pixel (640, 0), so a shot from the wrong origin shows up as differences.
      const kavrix_test::Rgb want = kavrix_test::known_pixel(r.x + x, r.y + y, seed);
      // Four bytes per pixel, rows without padding. Alpha is left out of the comparison below.
      const uint8_t* got = &png.rgba[(static_cast<size_t>(y) * r.w + x) * 4];
      wrong += got[0] != want.r || got[1] != want.g || got[2] != want.b;
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels that differ from the screen at " << r.x << ", " << r.y;
}

// A 1280 x 800 screen split into two monitors, L and R, beside the output's
// own; its mode has real timings (38.16 Hz). Painted with known_pixel's
// picture after the monitors are set.
std::string set_up_monitors(const std::string& d) {
  // The bitwise OR, unlike ||, runs all five commands and keeps any non-zero status. The geometry
  // gives pixels/millimetres, and "none" attaches no output. The mode's rate is its clock over its
  // totals: 53.08 MHz / (1680 x 828) = 38.16 Hz.
  const int status = xrandr(d, "--setmonitor L 640/100x800/200+0+0 none") |
                     xrandr(d, "--setmonitor R 640/100x800/200+640+0 none") |
                     xrandr(d, "--newmode m38 53.08 1280 1344 1480 1680 800 801 804 828") |
                     xrandr(d, "--addmode screen m38") | xrandr(d, "--output screen --mode m38");
  // A non-empty string means failure; paint_root follows the same convention and gives "" on
  // success.
  if (status != 0) return "xrandr could not set the monitors up";
  return kavrix_test::paint_root(d, 0, kavrix_test::known_picture);
}

using Monitors = kavrix_test::PreparedScreenTest<1280, 800, set_up_monitors>;

TEST_F(Monitors, ProbeListsThemWithTheModesRate) {
  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  const rapidjson::Document doc = parse(report);
  ASSERT_TRUE(doc.IsObject()) << report;
  ASSERT_EQ(doc["displays"].Size(), 1u) << report;
  const auto& display = doc["displays"][0];
  EXPECT_EQ(display["width"].GetInt(), 1280);
  const auto& monitors = display["monitors"];
  // L and R, then the output's own monitor. The size is asserted because the loop below indexes
  // three entries.
  ASSERT_EQ(monitors.Size(), 3u) << report;
  // This order is also the numbering that "monitor" uses in the options: 0 is L, 1 is R, 2 is the
  // whole output.
  struct Expected {
    const char* name;
    Rect r;
  } expected[] = {{"L", {0, 0, 640, 800}}, {"R", {640, 0, 640, 800}}, {"screen", {0, 0, 1280, 800}}};
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(monitors[i]["name"].GetString(), expected[i].name);
    EXPECT_EQ(monitors[i]["x"].GetInt(), expected[i].r.x);
    EXPECT_EQ(monitors[i]["y"].GetInt(), expected[i].r.y);
    EXPECT_EQ(monitors[i]["width"].GetInt(), expected[i].r.w);
    EXPECT_EQ(monitors[i]["height"].GetInt(), expected[i].r.h);
    // The set-up makes none of the monitors primary.
    EXPECT_FALSE(monitors[i]["primary"].GetBool());
    // L and R have no output of their own: the CRTC under them gives it.
    EXPECT_EQ(monitors[i]["refresh_hz"].GetInt(), 38);
  }
  // The key is absent, not false, when the whole list fits; the ManyMonitors test covers the other
  // case.
  EXPECT_FALSE(doc.HasMember("truncated"));
}

// One screenshot request and what must come of it: `expected` gives both the reported size and the
// pixels to compare.
struct MonitorShot {
  const char* options;
  Rect expected;           // in screen pixels
  const char* report_end;  // the report's members after "source"
};

TEST_F(Monitors, ScreenshotsTakeTheMonitorAndRegionsWithinIt) {
  // A region's origin counts from the monitor's: x 10 on R is 640 + 10 = 650 on the screen.
  // Clipping at L's edges leaves 640 - 600 = 40 by 800 - 790 = 10. On R, x -5 is cut back to 640,
  // and without w and h the region runs to the monitor's far edges, 640 x 100.
  const MonitorShot cases[] = {
      {R"({"monitor":0})", {0, 0, 640, 800}, R"("x":0,"y":0,"monitor":{"index":0,"name":"L"}})"},
      {R"({"monitor":"R"})", {640, 0, 640, 800},
       R"("x":640,"y":0,"monitor":{"index":1,"name":"R"}})"},
      {R"({"monitor":1,"region":{"x":10,"y":20,"w":100,"h":50}})", {650, 20, 100, 50},
       R"("x":650,"y":20,"monitor":{"index":1,"name":"R"}})"},
      // Clipped at the monitor's edge, not at the screen's.
      {R"({"monitor":"L","region":{"x":600,"y":790,"w":100,"h":50}})", {600, 790, 40, 10},
       R"("x":600,"y":790,"monitor":{"index":0,"name":"L"}})"},
      {R"({"monitor":"R","region":{"x":-5,"y":700}})", {640, 700, 640, 100},
       R"("x":640,"y":700,"monitor":{"index":1,"name":"R"}})"},
  };
  for (const MonitorShot& c : cases) {
    SCOPED_TRACE(c.options);
    // Every case writes the same file, so each screenshot has to replace the one before it.
    const std::string path = dir_.file("m.png");
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, &report), 0) << kavrix_last_error();
    const std::string text = report;
    const std::string tail = std::string("\"source\":\"x11\",") + c.report_end;
    // The min keeps the start at 0 when the report is shorter than the tail; the comparison then
    // fails normally, where a wrapped start would make substr throw.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    // The commas on both sides pin the whole numbers, so a height of 10 does not match 100.
    EXPECT_NE(text.find(",\"width\":" + std::to_string(c.expected.w) +
                        ",\"height\":" + std::to_string(c.expected.h) + ","),
              std::string::npos)
        << text;
    expect_painted(path, c.expected);
  }
}

// A monitor that the screen does not have is refused, with the monitors it
// has: neither a screenshot nor a recording takes the whole screen instead.
TEST_F(Monitors, UnknownMonitorsAreRefusedWithTheListOfThoseThereAre) {
  const char kList[] = R"(: its monitors are 0 "L", 1 "R", 2 "screen")";
  // Names are quoted in the message, indexes are not, and a negative index is not repeated. Index
  // 3 is the first one past the end. Both regions would fit on the whole screen, so only the
  // monitor can be the reason for the refusal.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"monitor":"DP-9"})", std::string(R"(no monitor "DP-9" on display 0)") + kList},
      {R"({"monitor":3})", std::string("no monitor 3 on display 0") + kList},
      {R"({"monitor":-1,"region":{"x":700,"y":10,"w":20,"h":30}})",
       std::string("no such monitor on display 0") + kList},
      {R"({"monitor":"none","fps":20,"region":{"x":620,"y":0,"w":40,"h":64}})",
       std::string(R"(no monitor "none" on display 0)") + kList},
  };
  const std::string shot = dir_.file("unknown.png");
  const std::string video = dir_.file("unknown.mkv");
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    const char* report = nullptr;
    EXPECT_EQ(kavrix_screenshot(shot.c_str(), options, &report), -2);
    EXPECT_EQ(kavrix_last_error(), message);
    int32_t job = 0;
    EXPECT_EQ(kavrix_start(video.c_str(), options, &job), -2);
    EXPECT_EQ(kavrix_last_error(), message);
    // Should a start succeed against expectation, its job is stopped here and does not run on into
    // the next case.
    if (job > 0) kavrix_stop(job, nullptr);
  }
  // Checked once after the loop, this covers all the cases: a refusal must come before the output
  // file is created.
  EXPECT_FALSE(std::filesystem::exists(shot));
  EXPECT_FALSE(std::filesystem::exists(video));
}

TEST_F(Monitors, WithoutTheKeyTheReportStaysAsItWas) {
  const std::string path = dir_.file("plain.png");
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(path.c_str(), R"({"region":{"x":1,"y":2,"w":3,"h":4}})", &report), 0);
  const std::string text = report;
  EXPECT_EQ(text.find("monitor"), std::string::npos) << text;
  // The tail is 16 characters long. With "source" as the last member, no origin or monitor follows
  // it.
  EXPECT_EQ(text.substr(text.size() - 16), ",\"source\":\"x11\"}") << text;
}

// Red on L, blue on R (painted over the known pixels for this test only).
TEST_F(Monitors, RecordingTakesTheMonitorsRectangle) {
  Display* d = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  // The pixel value reads as red, green and blue bytes: 224, 16, 16. The limits of 180 and 60
  // further down leave room for what the video encoding changes.
  XSetForeground(d, gc, 0xE01010);
  XFillRectangle(d, root, gc, 0, 0, 640, 800);
  XSetForeground(d, gc, 0x1010E0);
  XFillRectangle(d, root, gc, 640, 0, 640, 800);
  XFreeGC(d, gc);
  // Xlib buffers requests; this returns once the server has carried out the fills, so the
  // recordings below see both colours.
  XSync(d, False);
  XCloseDisplay(d);

  // `blue` marks a picture that lies wholly on R; otherwise its left half is red and its right
  // half blue.
  struct Case {
    const char* options;
    int width, height;
    bool blue;
    const char* report_end;
  } cases[] = {
      {R"({"monitor":"R","fps":20})", 640, 800, true,
       R"("x":640,"y":0,"width":640,"height":800,"monitor":{"index":1,"name":"R"}})"},
      {R"({"monitor":0,"fps":20,"region":{"x":600,"y":0,"w":80,"h":64}})", 80, 64, false,
       R"("x":600,"y":0,"width":80,"height":64,"monitor":{"index":0,"name":"L"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = dir_.file("m.mkv");
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), c.options, &job), 0) << kavrix_last_error();
    // Three frames are awaited because three are decoded below.
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    const std::string text = report;
    const std::string tail = std::string("\"source\":\"x11\",") + c.report_end;
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    const auto pictures = kavrix_test::decode_video(path, 3);
    ASSERT_EQ(pictures.size(), 3u);
    for (const auto& p : pictures) {
      ASSERT_EQ(p.width, c.width);
      ASSERT_EQ(p.height, c.height);
      // The regions on L reach past its edge onto R, halfway across: a
      // recording's region is not clipped.
      const int x = c.blue ? 320 : c.width / 4;
      // For the region at x = 600, the sample at 80 / 4 = 20 is screen column 620, on L.
      EXPECT_GT(c.blue ? p.b(x, 30) : p.r(x, 30), 180);
      EXPECT_LT(c.blue ? p.r(x, 30) : p.b(x, 30), 60);
      if (!c.blue) {
        // Column 60 of the picture is screen column 660, past L's edge at 640, so it must show R's
        // blue.
        EXPECT_GT(p.b(c.width * 3 / 4, 30), 180);
      }
    }
  }
  // The known pixels back for the other tests.
  ASSERT_EQ(kavrix_test::paint_root(server_->name(), 0,
                                    [](int x, int y) { return kavrix_test::known_pixel(x, y); }),
            "");
}

// Monitors with long names, many of them: the report lists what fits its
// buffer and stays JSON.
TEST(ManyMonitors, TheReportIsCutBetweenMonitors) {
  // Forty monitors of 40 pixels side by side fill the width of 1600 exactly.
  XvfbServer server({1600, 100, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  // The padding makes each name 41 or 42 characters long, enough for the full list to outgrow the
  // report.
  const std::string pad(40, 'n');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(xrandr(server.name(), "--setmonitor " + pad + std::to_string(i) + " 40/10x100/20+" +
                                        std::to_string(40 * i) + "+0 none"),
              0);
  }
  ScopedDisplayEnv env(server.name());
  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  const std::string text = report;
  EXPECT_LT(text.size(), 4096u);
  EXPECT_GT(text.size(), 3800u);  // cut only when the next monitor does not fit
  // A cut inside an entry would leave broken JSON, and the object check below would fail.
  const rapidjson::Document doc = parse(report);
  ASSERT_TRUE(doc.IsObject()) << text;
  EXPECT_TRUE(doc["truncated"].GetBool());
  const auto& monitors = doc["displays"][0]["monitors"];
  ASSERT_GT(monitors.Size(), 10u);
  // The forty monitors and the output's own make 41, so fewer than 41 means that at least one was
  // left out.
  ASSERT_LT(monitors.Size(), 41u);
  for (rapidjson::SizeType i = 0; i < monitors.Size(); ++i) {
    // The listed monitors must be the first ones in order, with none skipped in favour of a
    // shorter entry.
    EXPECT_EQ(std::string(monitors[i]["name"].GetString()), pad + std::to_string(i));
    EXPECT_EQ(monitors[i]["x"].GetInt(), 40 * static_cast<int>(i));
  }
}

TEST(NoRandr, TheScreenIsTheOneMonitor) {
  kavrix_test::XvfbConfig config{400, 300, 24, 1};
  // Xvfb starts with the RandR extension switched off, so there is no monitor list to read.
  config.extra_args = {"-extension", "RANDR"};
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedDisplayEnv env(server.name());
  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  // The match runs to the closing bracket, so this is the only entry. It spans the screen, counts
  // as primary and reports 60 Hz.
  EXPECT_NE(std::string(report).find(
                "\"monitors\":[{\"name\":\"screen\",\"x\":0,\"y\":0,\"width\":400,"
                "\"height\":300,\"primary\":true,\"refresh_hz\":60}]"),
            std::string::npos)
      << report;
  kavrix_test::TempDir dir;
  const std::string path = dir.file("n.png");
  ASSERT_EQ(kavrix_screenshot(path.c_str(), R"({"monitor":"screen","region":{"x":390,"y":0}})",
                              &report),
            0);
  // Without w and h the region reaches the edges: 400 - 390 = 10 wide and the full 300 high.
  EXPECT_NE(std::string(report).find("\"width\":10,\"height\":300,"), std::string::npos)
      << report;
  EXPECT_NE(std::string(report).find("\"monitor\":{\"index\":0,\"name\":\"screen\"}"),
            std::string::npos)
      << report;
}

// Two screens: each is a display of its own with its own monitors, and a
// monitor index counts within the screen that "display" names.
TEST(TwoScreens, EveryScreenIsListedAndCaptured) {
  kavrix_test::XvfbConfig config{640, 480, 24, 1};
  // The second screen differs in size from the first, so values taken from the wrong screen are
  // noticed.
  config.extra_args = {"-screen", "1", "320x200x24"};
  XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  // Only screen 1 is painted, with seed 1; a capture of screen 0 would not match the comparison at
  // the end.
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 1,
                                    [](int x, int y) { return kavrix_test::known_pixel(x, y, 1); }),
            "");
  ScopedDisplayEnv env(server.name());

  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  const rapidjson::Document doc = parse(report);
  ASSERT_TRUE(doc.IsObject()) << report;
  const auto& displays = doc["displays"];
  ASSERT_EQ(displays.Size(), 2u) << report;
  EXPECT_EQ(displays[1]["index"].GetInt(), 1);
  EXPECT_EQ(displays[1]["width"].GetInt(), 320);
  EXPECT_EQ(displays[1]["height"].GetInt(), 200);
  ASSERT_EQ(displays[1]["monitors"].Size(), 1u);
  EXPECT_EQ(displays[1]["monitors"][0]["width"].GetInt(), 320);

  kavrix_test::TempDir dir;
  const std::string path = dir.file("s1.png");
  ASSERT_EQ(kavrix_screenshot(path.c_str(), R"({"display":1,"monitor":0})", &report), 0)
      << kavrix_last_error();
  EXPECT_NE(std::string(report).find("\"monitor\":{\"index\":0,\"name\":\"screen\"}"),
            std::string::npos)
      << report;
  // The rectangle is in screen 1's own coordinates, which start at 0, 0, and the seed must be the
  // one it was painted with.
  expect_painted(path, {0, 0, 320, 200}, 1);
}

}  // namespace
