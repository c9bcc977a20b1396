// The program's pure parts: the --region and --duration readers, the options
// text and the report texts.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <string>

#include "comma_locale.h"
#include "options_text.h"
#include "region_arg.h"
#include "report_text.h"
#include "seconds_arg.h"

namespace kavrix_cli {
namespace {

struct RegionCase {
  const char* text;
  bool ok;
  Region want;
};

TEST(RegionArg, AcceptsBothFormsAndRefusesTheRest) {
  const RegionCase cases[] = {
      {"10,20,640,480", true, {10, 20, 640, 480}},
      {"640x480+10+20", true, {10, 20, 640, 480}},
      {"640X480+10+20", true, {10, 20, 640, 480}},
      {"0,0,1,1", true, {0, 0, 1, 1}},
      {"800x600+0+0\n", true, {0, 0, 800, 600}},  // as $(slop) leaves it
      {"  1,2,3,4 ", true, {1, 2, 3, 4}},
      {"2147483647,0,1,1", true, {2147483647, 0, 1, 1}},
      {"2147483648,0,1,1", false, {}},  // past 32 bits
      {"0,0,0,480", false, {}},         // empty side
      {"0x480+0+0", false, {}},
      {"-5,0,640,480", false, {}},  // negative offset
      {"640x480-5+0", false, {}},   // X geometry from the right edge: not supported
      {"640x480+-5+0", false, {}},
      {"+5,0,640,480", false, {}},
      {"1,2,3", false, {}},
      {"1,2,3,4,5", false, {}},
      {"1,2,3,4,", false, {}},
      {"1, 2,3,4", false, {}},
      {"640x480", false, {}},
      {"640x480+0", false, {}},
      {"640x480+0+0+0", false, {}},
      {"1.5,0,640,480", false, {}},
      {"a,b,c,d", false, {}},
      {"", false, {}},
      {"   ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("region '") + c.text + "'");
    const auto r = parse_region(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(region_error(c.text).empty(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->x, c.want.x);
    EXPECT_EQ(r->y, c.want.y);
    EXPECT_EQ(r->w, c.want.w);
    EXPECT_EQ(r->h, c.want.h);
  }
}

TEST(OptionsText, WritesOnlyWhatWasAskedForAsValidJson) {
  CaptureRequest plain;
  EXPECT_EQ(options_json(plain), R"({"display":0})");

  CaptureRequest full;
  full.display = 2;
  full.region = Region{-1, 20, 640, 480};
  full.fps = 60;
  full.bitrate_kbps = 2500;
  full.gif = true;
  const std::string text = options_json(full);
  EXPECT_EQ(text,
            R"({"display":2,"region":{"x":-1,"y":20,"w":640,"h":480},)"
            R"("fps":60,"bitrate_kbps":2500,"gif":true})");
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["region"]["w"].GetInt(), 640);
}

TEST(ReportText, DescribesEachReportAndKeepsUnreadableOnesAsTheyAre) {
  EXPECT_EQ(describe_probe(R"({"displays":[{"index":0,"width":1920,"height":1080,)"
                           R"("refresh_hz":60}],"capture_method":"x11","can_audio":true})"),
            "display 0: 1920x1080, 60 Hz\ncapture method: x11\naudio: yes");
  EXPECT_EQ(describe_screenshot("a.png", R"({"ok":true,"output":"a.png","width":640,)"
                                         R"("height":480,"size_bytes":1229438})"),
            "a.png: 640x480, 1229438 bytes");
  EXPECT_EQ(describe_recording("c.mp4", R"({"output":"c.mp4","size_mb":1.25,)"
                                        R"("duration_s":3.00,"frames":90,"dropped_frames":2})"),
            "c.mp4: 3.00 s, 90 frames (2 dropped), 1.25 MiB");
  EXPECT_EQ(describe_screenshot("p.png", R"({"ok":true,"output":"p.png","width":2,)"
                                         R"("height":2,"size_bytes":86,"source":"pattern"})"),
            "p.png: 2x2, 86 bytes, test pattern");
  EXPECT_EQ(describe_screenshot("x.png", R"({"ok":true,"output":"x.png","width":2,)"
                                         R"("height":2,"size_bytes":86,"source":"x11"})"),
            "x.png: 2x2, 86 bytes");
  EXPECT_EQ(describe_recording("p.mkv", R"({"output":"p.mkv","size_mb":0.02,"duration_s":0.50,)"
                                        R"("frames":15,"dropped_frames":0,"source":"pattern"})"),
            "p.mkv: 0.50 s, 15 frames (0 dropped), 0.02 MiB, test pattern");
  // A report cut short by its buffer, or a path with a quote in it.
  const char* cut = R"({"output":"a"b.mp4","size_mb":0.00)";
  EXPECT_EQ(describe_recording("x", cut), cut);
  EXPECT_EQ(describe_probe("not json"), "not json");
  EXPECT_EQ(describe_probe(nullptr), "");
}

TEST(ReportText, StatusLineShowsClockTimeSizeAndDrops) {
  struct Case {
    const char* report;
    const char* line;
  } cases[] = {
      {R"({"progress_percent":0,"elapsed_s":0.00,"size_mb":0.00,"dropped_frames":0})",
       "time=00:00:00.00 size=    0.00MiB dropped=0"},
      {R"({"progress_percent":0,"elapsed_s":3725.51,"size_mb":1234.56,"dropped_frames":17})",
       "time=01:02:05.51 size= 1234.56MiB dropped=17"},
      {R"({"progress_percent":0,"elapsed_s":59.999,"size_mb":0.5,"dropped_frames":0})",
       "time=00:01:00.00 size=    0.50MiB dropped=0"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(status_line(c.report), c.line);
  }
}

TEST(ReportText, TheWorkersErrorIsReadFromTheReport) {
  EXPECT_EQ(recording_error(R"({"output":"a.webm","size_mb":0.00,"duration_s":0.00,"frames":0,)"
                            R"("dropped_frames":0,"source":"pattern",)"
                            R"("error":"avformat_write_header failed: -22"})"),
            "avformat_write_header failed: -22");
  EXPECT_EQ(recording_error(R"({"output":"a.mp4","size_mb":0.00,"duration_s":0.00,"frames":0,)"
                            R"("dropped_frames":0,"source":"pattern"})"),
            "");
  EXPECT_EQ(recording_error("{"), "");
  EXPECT_EQ(recording_error(nullptr), "");
}

TEST(SecondsArg, PlainDecimalsWithAPointOnly) {
  const struct {
    const char* text;
    double want;  // 0: refused
  } cases[] = {
      {"10", 10.0}, {"2.5", 2.5}, {"0.2", 0.2}, {"007", 7.0},
      {"0", 0},     {"0.0", 0},   {"-1", 0},    {"+1", 0},   {"1,5", 0}, {"1e3", 0},
      {" 1", 0},    {"1 ", 0},    {"", 0},      {".", 0},    {"1.", 0},  {"1.2.3", 0},
      {"inf", 0},   {"nan", 0},   {"0x10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_seconds(c.text);
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value());
      EXPECT_NE(seconds_error(c.text), "");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_DOUBLE_EQ(*got, c.want);
      EXPECT_EQ(seconds_error(c.text), "");
    }
  }
}

TEST(ReportText, LinesAndArgumentsIgnoreTheDecimalComma) {
  KAVRIX_IN_COMMA_LOCALE(locale);
  char check[16];
  std::snprintf(check, sizeof check, "%.1f", 0.5);
  ASSERT_STREQ(check, "0,5") << "the locale is in force";
  EXPECT_EQ(describe_recording("c.mp4", R"({"output":"c.mp4","size_mb":1.25,)"
                                        R"("duration_s":3.00,"frames":90,"dropped_frames":2})"),
            "c.mp4: 3.00 s, 90 frames (2 dropped), 1.25 MiB");
  EXPECT_EQ(status_line(R"({"progress_percent":0,"elapsed_s":3725.51,"size_mb":1234.56,)"
                        R"("dropped_frames":17})"),
            "time=01:02:05.51 size= 1234.56MiB dropped=17");
  ASSERT_TRUE(parse_seconds("2.5").has_value());
  EXPECT_DOUBLE_EQ(*parse_seconds("2.5"), 2.5);
  EXPECT_FALSE(parse_seconds("2,5").has_value());
}

}  // namespace
}  // namespace kavrix_cli
