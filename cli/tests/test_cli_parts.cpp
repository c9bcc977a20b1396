// The program's pure parts: the --region and --duration readers, the options
// text and the report texts, the window list and --window-name; and where a
// capture into a file goes first.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "comma_locale.h"
#include "display_arg.h"
#include "file_name_template.h"
#include "number_arg.h"
#include "options_text.h"
#include "output_target.h"
#include "region_arg.h"
#include "replay_name.h"
#include "report_text.h"
#include "seconds_arg.h"
#include "terminal.h"
#include "window_list.h"

namespace kavrix_cli {
namespace {

// One row of the table below. `want` is compared for accepted texts alone, so the refused rows
// leave it as {}.
struct RegionCase {
  const char* text;
  bool ok;
  Region want;
};

// Each text goes through both parse_region and region_error, and the two must agree: a region
// comes with an empty message, a refusal with a message. Blanks and a newline around the whole
// text are let through, but a blank inside it, as in "1, 2,3,4", is refused.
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
    // This has to be an ASSERT: the lines below read through `r`, and reading an empty optional is
    // undefined. A mismatch ends the whole test here, so later rows are not run after it.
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
  // An untouched request still writes the display, here 0; the other members are left out instead
  // of being written with a default.
  CaptureRequest plain;
  EXPECT_EQ(options_json(plain), R"({"display":0})");

  CaptureRequest full;
  full.display = 2;
  // The x of -1 is on purpose: parse_region refuses a negative offset, but options_json writes
  // down the request as it stands and checks no ranges of its own.
  full.region = Region{-1, 20, 640, 480};
  full.fps = 60;
  full.bitrate_kbps = 2500;
  full.gif = true;
  full.variable_frame_rate = true;
  full.test_pattern = true;
  // With no number set, the monitor is written as the JSON string "HDMI-1". A monitor given by
  // number is written as a bare number, as the command line table further down shows with
  // "monitor":1.
  full.monitor = Monitor{std::nullopt, "HDMI-1"};
  full.cursor = true;
  // The largest 32-bit value shows that the id is written unsigned: it must come out as
  // 4294967295, where a signed 32-bit writer would give -1. As with the region, parse_window_id
  // would refuse this id, but options_json does not look at that.
  full.window = 0xffffffffu;
  full.png_level = 9;
  full.quality = 80;
  const std::string text = options_json(full);
  EXPECT_EQ(text,
            R"({"display":2,"region":{"x":-1,"y":20,"w":640,"h":480},)"
            R"("fps":60,"bitrate_kbps":2500,"gif":true,"frame_rate_mode":"variable",)"
            R"("test_pattern":true,)"
            R"("monitor":"HDMI-1","cursor":true,"window":4294967295,"png_level":9,)"
            R"("quality":80})");
  // The text is also read back by a JSON parser, so that its form is proved apart from the string
  // typed by hand above.
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["region"]["w"].GetInt(), 640);
}

TEST(ReportText, DescribesEachReportAndKeepsUnreadableOnesAsTheyAre) {
  // This report has no "audio_sources" member at all, which is described as no sound server having
  // answered, even though "can_audio" is true. An empty list is a different case, tested further
  // down.
  const char* probe = R"({"displays":[{"index":0,"width":1920,"height":1080,)"
                      R"("refresh_hz":60}],"capture_method":"x11","can_audio":true})";
  // The second argument tells whether there is an X server to read. With true, the method named in
  // the report is printed as it is; with false, the same report must give "none".
  EXPECT_EQ(describe_probe(probe, true),
            "display 0: 1920x1080, 60 Hz\ncapture method: x11\n"
            "audio: no sound server answered (recordings carry a silent track)");
  // With no server to read, the method the report names is not what a
  // capture gets.
  EXPECT_EQ(describe_probe(probe, false),
            "display 0: 1920x1080, 60 Hz\ncapture method: none (a capture would be the test "
            "pattern)\naudio: no sound server answered (recordings carry a silent track)");
  // The sound server's sources, by the name --audio takes.
  EXPECT_EQ(describe_probe(R"({"displays":[],"capture_method":"x11","can_audio":true,)"
                           R"("audio_sources":[{"name":"out.monitor","description":"Monitor of )"
                           R"(Out","monitor":true},{"name":"mic","description":"","monitor":false}]})",
                           true),
            "capture method: x11\naudio sources (record one with --audio NAME):\n"
            "  out.monitor: Monitor of Out (what a sink plays)\n  mic");
  // An empty list means that a sound server answered but has no source, so the line differs from
  // the one for a report without the member.
  EXPECT_EQ(describe_probe(R"({"displays":[],"capture_method":"x11","can_audio":true,)"
                           R"("audio_sources":[]})",
                           true),
            "capture method: x11\naudio sources: none (recordings carry a silent track)");
  // Each monitor under its screen, as --monitor takes it.
  EXPECT_EQ(describe_probe(R"({"displays":[{"index":0,"width":3840,"height":1080,"refresh_hz":60,)"
                           R"("monitors":[{"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,)"
                           R"("primary":true,"refresh_hz":144},{"name":"HDMI-1","x":1920,"y":0,)"
                           R"("width":1920,"height":1080,"primary":false,"refresh_hz":60}]}]})",
                           true),
            "display 0: 3840x1080, 60 Hz\n"
            "  monitor 0: DP-1 1920x1080+0+0, 144 Hz, primary\n"
            "  monitor 1: HDMI-1 1920x1080+1920+0, 60 Hz");
  // The first argument is the name to show, and the sizes come from the report. Bytes are printed
  // in full for a screenshot, while a recording gives its size in MiB with two decimals.
  EXPECT_EQ(describe_screenshot("a.png", R"({"ok":true,"output":"a.png","width":640,)"
                                         R"("height":480,"size_bytes":1229438})"),
            "a.png: 640x480, 1229438 bytes");
  EXPECT_EQ(describe_recording("c.mp4", R"({"output":"c.mp4","size_mb":1.25,)"
                                        R"("duration_s":3.00,"frames":90,"dropped_frames":2})"),
            "c.mp4: 3.00 s, 90 frames (2 dropped), 1.25 MiB");
  // The source is named when it is the test pattern; the next call shows that "x11" adds nothing
  // to the line.
  EXPECT_EQ(describe_screenshot("p.png", R"({"ok":true,"output":"p.png","width":2,)"
                                         R"("height":2,"size_bytes":86,"source":"pattern"})"),
            "p.png: 2x2, 86 bytes, test pattern");
  EXPECT_EQ(describe_screenshot("x.png", R"({"ok":true,"output":"x.png","width":2,)"
                                         R"("height":2,"size_bytes":86,"source":"x11"})"),
            "x.png: 2x2, 86 bytes");
  EXPECT_EQ(describe_recording("p.mkv", R"({"output":"p.mkv","size_mb":0.02,"duration_s":0.50,)"
                                        R"("frames":15,"dropped_frames":0,"source":"pattern"})"),
            "p.mkv: 0.50 s, 15 frames (0 dropped), 0.02 MiB, test pattern");
  // One mark is written in the singular and three in the plural, as in the next call. The marks
  // come before the note on the test pattern.
  EXPECT_EQ(describe_recording("m.mkv", R"({"output":"m.mkv","size_mb":0.02,"duration_s":0.50,)"
                                        R"("frames":15,"dropped_frames":0,"marks":1,)"
                                        R"("source":"pattern"})"),
            "m.mkv: 0.50 s, 15 frames (0 dropped), 0.02 MiB, 1 mark, test pattern");
  // An empty path stands for a recording that was kept in memory. The size is left out of the
  // line, since no file has one, although the report still carries "size_mb".
  EXPECT_EQ(describe_recording("", R"({"output":"","size_mb":0.00,"duration_s":4.00,)"
                                   R"("frames":120,"dropped_frames":1,"marks":3})"),
            "replay in memory only, no file: 4.00 s, 120 frames (1 dropped), 3 marks");
  // Here no name is passed in: it is taken from the report's "output", as the name of a save is
  // made up while recording. The size 3.1 is filled up to two decimals, 3.10.
  EXPECT_EQ(describe_replay_save(R"({"output":"saves/c-replay-20260102-030405.mp4",)"
                                 R"("size_mb":3.1,"duration_s":29.97,"frames":899})"),
            "replay saved to saves/c-replay-20260102-030405.mp4: 29.97 s, 899 frames, 3.10 MiB");
  // A report cut short by its buffer, or a path with a quote in it.
  const char* cut = R"({"output":"a"b.mp4","size_mb":0.00)";
  // Text that does not parse is handed back unchanged, so that the user still sees what was
  // reported. The quote inside a"b.mp4 ends the string early and the closing brace is missing. A
  // null report gives an empty text.
  EXPECT_EQ(describe_recording("x", cut), cut);
  EXPECT_EQ(describe_probe("not json", true), "not json");
  EXPECT_EQ(describe_probe(nullptr, true), "");
}

TEST(ReportText, StatusLineShowsClockFramesRateSizeBitRateAndDrops) {
  // The expected numbers follow from elapsed time and rate. Frames are the whole slots passed,
  // plus one, less the dropped ones: 3725.51 s at 30 is 111765 slots, plus 1, less 17, gives
  // 111749. The fps shown leaves out the first frame: 21 frames in 2.00 s give 20 / 2 = 10.0, not
  // 10.5. The bit rate takes MiB to kbit: 0.25 * 1048576 * 8 / 2.00 / 1000 = 1048.6.
  struct Case {
    const char* report;
    // The rate asked for, which the report does not carry. It is needed to work out the frame
    // slots, so the same elapsed time gives different counts: 1.00 s at 5 is 6 frames, and 2.00 s
    // at 10 is 21.
    int32_t fps;
    const char* line;
  } cases[] = {
      {R"({"progress_percent":0,"elapsed_s":0.00,"size_mb":0.00,"dropped_frames":0})", 30,
       "time=00:00:00.00 frames=1 fps=0.0 size=0.00MiB bitrate=0.0kbit/s dropped=0"},
      {R"({"progress_percent":0,"elapsed_s":2.00,"size_mb":0.25,"dropped_frames":0})", 10,
       "time=00:00:02.00 frames=21 fps=10.0 size=0.25MiB bitrate=1048.6kbit/s dropped=0"},
      {R"({"progress_percent":0,"elapsed_s":3725.51,"size_mb":1234.56,"dropped_frames":17})", 30,
       "time=01:02:05.51 frames=111749 fps=30.0 size=1234.56MiB bitrate=2779.8kbit/s "
       "dropped=17"},
      {R"({"progress_percent":0,"elapsed_s":59.999,"size_mb":0.5,"dropped_frames":0})", 1,
       "time=00:01:00.00 frames=60 fps=1.0 size=0.50MiB bitrate=69.9kbit/s dropped=0"},
      // More dropped than slots (a report from a later moment): never below 0.
      {R"({"progress_percent":0,"elapsed_s":0.10,"size_mb":0.00,"dropped_frames":9})", 10,
       "time=00:00:00.10 frames=0 fps=0.0 size=0.00MiB bitrate=0.0kbit/s dropped=9"},
      // A replay recording, paused: the buffer's size, then the word.
      {R"({"progress_percent":0,"elapsed_s":2.00,"size_mb":0.25,"paused":true,"replay_mb":3.5,)"
       R"("dropped_frames":0})", 10,
       "time=00:00:02.00 frames=21 fps=10.0 size=0.25MiB bitrate=1048.6kbit/s dropped=0 "
       "replay=3.50MiB paused"},
      // Memory only: no file grows, the buffer does.
      {R"({"progress_percent":0,"elapsed_s":1.00,"size_mb":0.00,"replay_mb":0.12,)"
       R"("dropped_frames":0})", 5,
       "time=00:00:01.00 frames=6 fps=5.0 size=0.00MiB bitrate=0.0kbit/s dropped=0 "
       "replay=0.12MiB"},
      {R"({"elapsed_s":1.00,"size_mb":0.00,"paused":false,"dropped_frames":0})", 5,
       "time=00:00:01.00 frames=6 fps=5.0 size=0.00MiB bitrate=0.0kbit/s dropped=0"},
      {"{", 30, ""},
  };
  // Two rows guard the rounding and the failure. 59.999 s must be rounded before it is split into
  // fields, or the clock would read 00:00:60.00; the frames still use the unrounded time, 59 slots
  // plus 1 = 60. A report that cannot be parsed gives an empty line here, unlike the describe
  // functions, which hand it back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(status_line(c.report, c.fps), c.line);
  }
}

TEST(ReportText, MembersAreReadSetAndWrappedInErrorObjects) {
  // A report whose output is a descriptor path. It serves below to show that such a path can be
  // swapped for the "-" that the user typed.
  const char* shot = R"({"ok":true,"output":"/proc/self/fd/3","width":2,"height":2,)"
                     R"("size_bytes":86,"source":"x11"})";
  EXPECT_EQ(report_string(shot, "source"), "x11");
  EXPECT_EQ(report_string(shot, "missing"), "");
  // The last argument is the value to fall back on. It comes back when the member has another
  // type, such as the string "x11", and when the report cannot be parsed.
  EXPECT_EQ(report_integer(shot, "width", -1), 2);
  EXPECT_EQ(report_integer(shot, "source", -1), -1);
  EXPECT_EQ(report_integer("{", "width", -1), -1);
  // A member that exists is replaced where it stands, so the order of the others does not change.
  // One that does not exist is added at the end, with quotes in its value escaped, as the next
  // call shows.
  EXPECT_EQ(with_string_member(shot, "output", "-"),
            R"({"ok":true,"output":"-","width":2,"height":2,"size_bytes":86,"source":"x11"})");
  EXPECT_EQ(with_string_member(R"({"a":1})", "source", "pa\"ttern"),
            R"({"a":1,"source":"pa\"ttern"})");
  // Text that is no JSON object has nowhere to put a member and comes back as it was.
  EXPECT_EQ(with_string_member("cut {", "source", "x11"), "cut {");

  // The expected text needs the raw string delimiter j: it contains a bracket followed by a quote,
  // which would end a plain R"( string too early.
  EXPECT_EQ(error_object("no X server answered (DISPLAY=:5)", std::nullopt, nullptr),
            R"j({"error":"no X server answered (DISPLAY=:5)"})j");
  // The code is a member of its own and appears when one is given; with nullopt, as in the call
  // above, there is no "code" at all.
  EXPECT_EQ(error_object("screenshot failed: \"x\"", -2, nullptr),
            R"({"error":"screenshot failed: \"x\"","code":-2})");
  // The report is put in as a JSON object and not as a quoted string, so a reader gets to its
  // members directly. It may have an "error" of its own, which stays apart from the outer one
  // because it is nested.
  const std::string with_report = error_object("recording failed", std::nullopt,
                                               R"({"frames":0,"error":"x"})");
  EXPECT_EQ(with_report, R"({"error":"recording failed","report":{"frames":0,"error":"x"}})");
  rapidjson::Document doc;
  doc.Parse(with_report.c_str());
  EXPECT_FALSE(doc.HasParseError());
  // A report that cannot be read is left out rather than breaking the object.
  EXPECT_EQ(error_object("m", std::nullopt, R"({"cut)"), R"({"error":"m"})");
}

// An empty result stands for three cases alike: a report without an "error", a report that cannot
// be parsed, and no report at all. A caller cannot tell them apart by this function.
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
    // Zero can stand for "refused" because parse_seconds, called without its second argument,
    // refuses zero itself. The rows "0" and "0.0" rest on this.
    double want;  // 0: refused
  } cases[] = {
      {"10", 10.0}, {"2.5", 2.5}, {"0.2", 0.2}, {"007", 7.0},
      {"0", 0},     {"0.0", 0},   {"-1", 0},    {"+1", 0},   {"1,5", 0}, {"1e3", 0},
      {" 1", 0},    {"1 ", 0},    {"", 0},      {".", 0},    {"1.", 0},  {"1.2.3", 0},
      {"inf", 0},   {"nan", 0},   {"0x10", 0}, {"100000000", 1e8}, {"100000000.5", 0},
      {"1e400", 0}, {"99999999999999999999", 0},
  };
  // The reader and its message are held to the same answer for each text. The upper limit is
  // inclusive: 100000000 is accepted and 100000000.5 is not. Exponents, hexadecimal, "inf" and
  // "nan" are refused, though strtod would take them.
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

// parse_duration adds clock forms and units to the plain seconds of parse_seconds. In a clock form
// the first field may be large, so "90:00" is 5400 s, but the ones after it need exactly two
// digits below 60: "1:5", "1:60" and "1:305" are refused. "1m30" is refused too, as its last
// number has no unit.
TEST(SecondsArg, DurationsTakeFfmpegsFormsAndUnits) {
  const struct {
    const char* text;
    double want;  // 0: refused
  } cases[] = {
      // Plain seconds, as before.
      {"10", 10},
      {"2.5", 2.5},
      {"0", 0},
      {"1,5", 0},
      {"nan", 0},
      // [HH:]MM:SS[.frac]
      {"1:30", 90},
      {"01:30", 90},
      {"0:00.5", 0.5},
      {"01:02:03", 3723},
      {"1:02:03.25", 3723.25},
      {"90:00", 5400},
      {"100:00:00", 360000},
      {"0:00", 0},
      {"1:5", 0},
      {"1:60", 0},
      {"1:60:00", 0},
      {"1:305", 0},
      {"1.5:30", 0},
      {"1:30.", 0},
      {":30", 0},
      {"1:30:", 0},
      {"1:2:3:4", 0},
      {"1::30", 0},
      {"-1:30", 0},
      {"1: 30", 0},
      // Units: h, m, s, ms in that order, a fraction only in the last.
      {"90s", 90},
      {"1m30s", 90},
      {"1h", 3600},
      {"1.5s", 1.5},
      {"1.5h", 5400},
      {"2h5m", 7500},
      {"1h0m1s", 3601},
      {"500ms", 0.5},
      {"1s500ms", 1.5},
      {"0s", 0},
      {"30s1m", 0},
      {"1m1m", 0},
      {"1.5m30s", 0},
      {"1m30", 0},
      {"1x", 0},
      {"s", 0},
      {"1 s", 0},
      {"1S", 0},
      {"1.s", 0},
      {"1e3s", 0},
      // At most kMaxSeconds.
      {"27777h", 27777 * 3600.0},
      {"27778h", 0},
      {"99999999999999999999h", 0},
  };
  // The limit is checked on the sum in seconds: 27777h is 99997200 and passes, 27778h is 100000800
  // and does not. The 20-digit row makes sure that a number too large for an integer is refused
  // and does not wrap round to a small one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_duration(c.text);
    if (c.want == 0) {
      // The value is streamed when the check fails, and it fails just when `got` holds one, so an
      // empty optional is not read here.
      EXPECT_FALSE(got.has_value()) << *got;
      EXPECT_NE(duration_error(c.text).find(std::string("duration '") + c.text + "'"),
                std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value());
      // A tolerance is used because the value may be added up from parts, as 1 + 500 / 1000 for
      // "1s500ms", where the last bit of a double can depend on the order of the steps.
      EXPECT_NEAR(*got, c.want, 1e-9);
      EXPECT_EQ(duration_error(c.text), "");
    }
  }
}

TEST(FileNameTemplate, TimeAndSizeFieldsAndNothingElse) {
  // The moment is filled in by hand so that no clock or time zone plays a part. The year counts
  // from 1900, and the month and the day of the year count from 0. strftime reads the fields as
  // they are and does not work out one from another, so the weekday (5, a Friday) and the day of
  // the year are set as well.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  when.tm_wday = 5;
  when.tm_yday = 1;
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"plain.png", "plain.png"},
      {"%Y-%m-%d_%H-%M-%S.png", "2026-01-02_03-04-05.png"},
      {"$wx$h.png", "640x480.png"},
      {"%-d.%-m.png", "2.1.png"},
      {"%Ey.png", "26.png"},
      {"%5Y.png", "02026.png"},
      // Escapes; a % or $ that starts no field stays.
      {"100%%_$$w.png", "100%_$w.png"},
      {"%q%$x$.png", "%q%$x$.png"},
      {"end%", "end%"},
      {"end%-", "end%-"},
      {"$", "$"},
      // A field gives no '/': the folders stay as they were written.
      {"shots/%D.png", "shots/01-02-26.png"},
      {"%Y/$w.png", "2026/640.png"},
      {"../%H.png", "../03.png"},
      // Nothing is read by a shell or matched.
      {"$(rm x)*?[a]$w;`id`.png", "$(rm x)*?[a]640;`id`.png"},
  };
  // `%D` alone would give 01/02/26 and so two new folders; its slashes become dashes, while those
  // typed in the template stay. The two kinds of field sit side by side: % for the time, $w and $h
  // for the size of the picture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_file_name(c.name, when, 640, 480), c.want);
    // A name has fields exactly when expanding it changes it. This counts the escapes too:
    // "100%%_$$w.png" shrinks to "100%_$w.png", so it must go through the expansion although it
    // holds neither time nor size.
    EXPECT_EQ(has_name_fields(c.name), std::string(c.name) != c.want);
  }
  // The default name is itself a template, so it is expanded in the same way as a name that was
  // typed. The size given here, 1 by 1, has no effect on it.
  EXPECT_EQ(expand_file_name(default_file_name(".png"), when, 1, 1),
            "kavrix-2026-01-02_03-04-05.png");
  // This tells whether the name can be known before the picture's size is. Pairs of $ are taken
  // from the left: "$$$w" is an escaped $ followed by the field $w, while "a$$w.png" is an escaped
  // $ and a plain w.
  EXPECT_TRUE(needs_capture_size("a$h.png"));
  EXPECT_TRUE(needs_capture_size("$$$w"));
  EXPECT_FALSE(needs_capture_size("a$$w.png"));
  EXPECT_FALSE(needs_capture_size("%Y-$x.png"));
}

TEST(CommandLine, TheNearestOptionIsSuggestedOnlyWhenClose) {
  // Long and short names are in one list, as the suggestion may meet both. "--region" and
  // "--replay" begin alike, so the test also shows that a slip in one does not bring up the other.
  const std::vector<std::string> names = {"--help", "-h", "--region", "--replay", "--fps", "-r",
                                          "--no-clobber", "-n", "--test-pattern", "--json"};
  const struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"--regoin", "--region"},          // two letters swapped
      {"--regio", "--region"},           // one left out
      {"--replya", "--replay"},
      {"--fsp", "--fps"},
      {"--json", "--json"},
      {"-region", "--region"},           // one dash short
      {"--noclobber", "--no-clobber"},
      {"--test-patern", "--test-pattern"},
      {"--rgn", ""},                     // too far for so short a name
      {"--bogus", ""},
      {"--frobnicate", ""},
      {"-x", ""},                        // too short to guess from
      {"--fp", ""},
  };
  // Length matters as well as closeness. "--fsp" and "--fp" are each one slip away from "--fps", a
  // swap and a missing letter, but the shorter one gets no suggestion. An empty result means that
  // none is made, and a name that is right already is returned as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(nearest_option(c.typed, names), c.want);
  }
}

// Tested in two layers: first commands_of_lines on plain strings, then CommandLines reading from a
// real pipe, which adds the unfinished line kept between reads and the end of the input.
TEST(CommandLines, WholeLinesOfOneCommandLetterAndTheEndStopsReading) {
  const struct {
    const char* input;
    const char* commands;
    // What must remain in the buffer afterwards: the text after the last newline, kept until the
    // rest of its line arrives. In "m\nq" the m is a command at once, and the q waits.
    const char* left;
  } cases[] = {
      {"q\n", "q", ""},
      {"  Q \r\n", "Q", ""},
      {"p\nm\ns\nq\n", "pmsq", ""},
      {"quit\nqq\nx\n\n", "", ""},
      {"q", "", "q"},  // not yet a line
      {"m\nq", "m", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The function shortens the buffer it is given, so each row works on a copy. The letter comes
    // back in the case it was typed in, and a line with more than one letter, such as "qq", is
    // passed over.
    std::string buffer = c.input;
    EXPECT_EQ(commands_of_lines(buffer), c.commands);
    EXPECT_EQ(buffer, c.left);
  }
  // A line too long to be a command is passed over, however it ends.
  std::string buffer(5000, ' ');
  // Blanks around a letter are allowed, so 5000 blanks and a q would count as the command q if
  // length did not matter. The first call may cut the buffer down, but the second must still know
  // that the line was too long, and give nothing when its end arrives.
  EXPECT_EQ(commands_of_lines(buffer), "");
  buffer += "q\n";
  EXPECT_EQ(commands_of_lines(buffer), "");

  // Through a pipe: lines as they come, a last one without a newline at its
  // end, and then nothing more to wait on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CommandLines lines(fds[0]);
  EXPECT_EQ(lines.fd(), fds[0]);
  // One write carries a whole line and the start of another. The first take() gives p and keeps
  // the q back, since more letters could follow it.
  ASSERT_EQ(write(fds[1], "p\nq", 3), 3);
  EXPECT_EQ(lines.take(), "p");
  // A pipe reports its end once the last writing descriptor is closed. That end is what turns the
  // waiting q into a command without a newline; from then on fd() is -1, so a caller stops waiting
  // on it, and a further take() gives nothing.
  close(fds[1]);
  EXPECT_EQ(lines.take(), "q");
  EXPECT_EQ(lines.fd(), -1);
  EXPECT_EQ(lines.take(), "");
  // CommandLines has no destructor that closes its descriptor, so the reading end stays with the
  // one who opened it.
  close(fds[0]);
}

// The flag that lets zero in changes nothing else: "-0" is still refused because of its sign. The
// error text follows the flag as well and gives the range as "from 0", with the word passed in,
// "delay", at its start.
TEST(SecondsArg, ADelayMayBeZero) {
  EXPECT_EQ(parse_seconds("0", true), 0.0);
  EXPECT_EQ(parse_seconds("0.0", true), 0.0);
  EXPECT_EQ(parse_seconds("1.5", true), 1.5);
  EXPECT_FALSE(parse_seconds("0", false));
  EXPECT_FALSE(parse_seconds("-0", true));
  EXPECT_EQ(seconds_error("0", "delay", true), "");
  EXPECT_EQ(seconds_error("x", "delay", true),
            "delay 'x' is not a number of seconds from 0 to 100000000 such as 10 or 2.5");
}

TEST(NumberArgs, IntegersBitRatesWindowsAndMonitors) {
  // Both ends of the range are part of it. Leading zeros are allowed and do not mean octal, so
  // "007" is 7. Signs, blanks, fractions and exponents are refused, as is a number with too many
  // digits for any integer type.
  EXPECT_EQ(parse_integer("120", 1, 120), 120);
  EXPECT_EQ(parse_integer("007", 1, 120), 7);
  for (const char* bad : {"0", "121", "-1", "+5", " 5", "5 ", "", "1.0", "1e2", "0x10",
                          "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_integer(bad, 1, 120));
  }
  // Ranges are written as plain numbers.
  EXPECT_EQ(integer_error("screen", "-1", 0, 2147483647),
            "screen '-1' is not a whole number from 0 to 2147483647");

  const struct {
    const char* text;
    // The result is in kbit/s, and so is a bare number; k changes nothing and M multiplies by
    // 1000. "2.5M" is 2500 and "0.101M" is 101, the lowest rate taken. "1.2345M" would be 1234.5
    // kbit/s, no whole number, and is refused; "2147484M" would be 2147484000, past 32 signed
    // bits.
    int32_t kbps;  // 0: refused
  } rates[] = {
      {"6000", 6000}, {"6000k", 6000}, {"6000K", 6000}, {"6M", 6000},     {"6m", 6000},
      {"2.5M", 2500}, {"0.101M", 101}, {"101", 101},    {"2147483647", 2147483647},
      {"100", 0},     {"0.1M", 0},     {"2147483648", 0}, {"2147484M", 0}, {"6.5k", 0},
      {"6.5", 0},     {"1.2345M", 0},  {"M", 0},        {"k", 0},         {"", 0},
      {"-6M", 0},     {"6 M", 0},      {"6G", 0},       {"6Mb", 0},       {"1e4", 0},
      {"6.M", 0},     {".5M", 0},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.text);
    const auto got = parse_bitrate(r.text);
    if (r.kbps == 0) {
      EXPECT_FALSE(got);
      EXPECT_NE(bitrate_error(r.text), "");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.kbps);
    }
  }

  // Ids are read in decimal or, with 0x in front, in hexadecimal. "3c00007" is refused because the
  // prefix is missing. The largest id taken is 0x1fffffff, or 536870911, and the next number up is
  // refused in both notations.
  const struct {
    const char* text;
    uint32_t id;  // 0: refused
  } windows[] = {
      {"62914567", 62914567}, {"0x3c00007", 0x3c00007}, {"0X3C00007", 0x3c00007},
      {"0x1fffffff", 0x1fffffffu}, {"536870911", 0x1fffffffu}, {"0x1", 1},
      // Past 29 bits no X id: refused rather than taken as no window at all.
      {"0x20000000", 0}, {"536870912", 0}, {"0xdeadbeef", 0},
      {"0xffffffff", 0}, {"4294967295", 0}, {"0", 0}, {"0x0", 0},
      {"0x", 0}, {"0x-1", 0}, {"0x+1", 0}, {"4294967296", 0}, {"0x100000000", 0},
      {"3c00007", 0}, {"-5", 0}, {"", 0}, {"0x1g", 0},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.text);
    const auto got = parse_window_id(w.text);
    // A refusal is turned into 0 so that one comparison does for both outcomes; 0 is no id that
    // the reader accepts.
    EXPECT_EQ(got.value_or(0), w.id);
  }

  // Digits alone are a monitor's number, other text is its name. Digits that do not fit, such as
  // "99999999999", are refused and not taken for a name, and so is a text with a control character
  // like the tab.
  EXPECT_EQ(parse_monitor("1")->number, 1);
  EXPECT_EQ(parse_monitor("HDMI-1")->number, std::nullopt);
  EXPECT_EQ(parse_monitor("HDMI-1")->name, "HDMI-1");
  EXPECT_EQ(parse_monitor("-1")->name, "-1");  // a name, for the library
  EXPECT_FALSE(parse_monitor(""));
  EXPECT_FALSE(parse_monitor("99999999999"));
  EXPECT_FALSE(parse_monitor("a\tb"));
}

TEST(DisplayArg, NamesAsDisplayHoldsThem) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int32_t number;
    int32_t screen;  // -1: none given
    // Whether the display is reached on this machine without a network name: true for an empty
    // host and for "unix". "localhost" counts as not local, even though it names the same machine.
    bool local;
  } cases[] = {
      {":0", true, "", 0, -1, true},
      {":1.0", true, "", 1, 0, true},
      {":0.1", true, "", 0, 1, true},
      {"unix:3", true, "unix", 3, -1, true},
      {"localhost:10.0", true, "localhost", 10, 0, false},
      {"192.168.1.5:0", true, "192.168.1.5", 0, -1, false},
      {"[::1]:2", true, "[::1]", 2, -1, false},
      {"::1:2", true, "::1", 2, -1, false},
      {"1", false, "", 0, 0, false},
      {":", false, "", 0, 0, false},
      {":x", false, "", 0, 0, false},
      {":1.", false, "", 0, 0, false},
      {":1.x", false, "", 0, 0, false},
      {":-1", false, "", 0, 0, false},
      {":99999", false, "", 0, 0, false},
      {"a b:0", false, "", 0, 0, false},
      {"", false, "", 0, 0, false},
  };
  // The number is split off at the last colon, so that IPv6 hosts work with and without brackets:
  // "::1:2" is host "::1", display 2. A screen that was not given is kept apart from screen 0, and
  // the -1 here stands for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto name = parse_display_name(c.text);
    ASSERT_EQ(name.has_value(), c.ok);
    EXPECT_EQ(display_name_error(c.text).empty(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name->host, c.host);
    EXPECT_EQ(name->number, c.number);
    EXPECT_EQ(name->screen.value_or(-1), c.screen);
    EXPECT_EQ(name->local(), c.local);
  }
  // A bare number after --display is most likely meant as a screen, so the message names the
  // option for that, with the number the user typed.
  EXPECT_EQ(display_name_error("1"),
            "display '1' is not an X display name such as :1 or :0.1 (for screen 1 use "
            "--screen 1)");
}

// Calls the parser as main would, with the program's name first. The array holds pointers into
// `words` and no closing null pointer, so the parser has to go by the count, and `words` has to
// live until the call returns.
ParsedCommandLine parse_line(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"kavrix"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Follows a command line all the way to the options text. The screen is settled in this order:
// --screen, then the screen in --display, then the one in DISPLAY. A --display without a screen,
// such as ":3", means screen 0 and does not fall back on the ":0.2" of the environment.
TEST(CommandLine, ArgumentsBecomeTheOptionsText) {
  const struct {
    std::vector<std::string> args;
    const char* display_env;  // DISPLAY as the program finds it
    const char* options;
    std::optional<double> duration;
    double delay;
  } cases[] = {
      {{"shot", "a.png"}, nullptr, R"({"display":0,"png_level":1})", {}, 0},
      {{"shot", "a.png", "--display", ":1.1"}, nullptr, R"({"display":1,"png_level":1})", {}, 0},
      {{"shot", "a.png", "--display", ":1.1", "--screen", "0"}, nullptr,
       R"({"display":0,"png_level":1})", {}, 0},
      {{"shot", "a.png"}, ":0.2", R"({"display":2,"png_level":1})", {}, 0},
      {{"shot", "a.png", "--display", ":3"}, ":0.2", R"({"display":0,"png_level":1})", {}, 0},
      {{"shot", "a.png", "--screen", "4"}, ":0.2", R"({"display":4,"png_level":1})", {}, 0},
      // Level 0 asked for: the stored PNG of the library.
      {{"shot", "a.png", "--png-level", "0"}, nullptr, R"({"display":0,"png_level":0})", {}, 0},
      {{"shot", "-", "--region", "640x480+10+20", "--test-pattern", "--cursor", "--monitor",
        "HDMI-1", "--window", "0x3c00007", "--png-level", "9", "--quality", "80", "--delay",
        "0.5"},
       nullptr,
       R"({"display":0,"region":{"x":10,"y":20,"w":640,"h":480},"test_pattern":true,)"
       R"("monitor":"HDMI-1","cursor":true,"window":62914567,"png_level":9,"quality":80})",
       {}, 0.5},
      {{"shot", "a.png", "--monitor", "1", "--window", "62914567"}, nullptr,
       R"({"display":0,"monitor":1,"window":62914567,"png_level":1})", {}, 0},
      {{"record", "c.mp4", "-r", "60", "--bitrate", "6M", "-t", "2.5", "--delay", "1"}, nullptr,
       R"({"display":0,"fps":60,"bitrate_kbps":6000})", 2.5, 1},
      {{"record", "c.mp4", "--fps", "5", "--bitrate", "6000k", "--duration", "3"}, nullptr,
       R"({"display":0,"fps":5,"bitrate_kbps":6000})", 3, 0},
      {{"record", "c.gif"}, nullptr, R"({"display":0,"gif":true})", {}, 0},
      {{"record", "c.mkv", "--vfr", "-r", "10"}, nullptr,
       R"({"display":0,"fps":10,"frame_rate_mode":"variable"})", {}, 0},
      {{"record", "c.gif", "--vfr"}, nullptr,
       R"({"display":0,"gif":true,"frame_rate_mode":"variable"})", {}, 0},
      {{"record", "c.GIF", "--gif", "--test-pattern", "--cursor"}, nullptr,
       R"({"display":0,"gif":true,"test_pattern":true,"cursor":true})", {}, 0},
      {{"record", "c.mkv", "--replay", "600", "--frame-times", "-t", "4"}, nullptr,
       R"({"display":0,"replay_s":600,"frame_times":true})", 4, 0},
      {{"record", "c.mp4", "--replay", "1", "--replay-dir", "/tmp"}, nullptr,
       R"({"display":0,"replay_s":1})", {}, 0},
  };
  // What the rows fix beyond the plain mapping: a shot without --png-level gets level 1, while a
  // recording writes none; a name ending in .gif, in any case, sets "gif" without the option; and
  // --replay-dir is kept out of the options text, as it does not concern the capture itself.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ParsedCommandLine parsed = parse_line(c.args);
    ASSERT_FALSE(parsed.exit_code) << parsed.error;
    // The parsed line does not settle the screen by itself. It is filled in afterwards by
    // resolve_screen, which is handed the DISPLAY value as an argument, so the test needs no
    // change to the real environment.
    CaptureRequest request = parsed.invocation.request;
    request.display = resolve_screen(parsed.invocation, c.display_env);
    EXPECT_EQ(options_json(request), c.options);
    EXPECT_EQ(parsed.invocation.duration_s, c.duration);
    EXPECT_EQ(parsed.invocation.delay_s, c.delay);
    // The path is kept as typed, with "-" for standard output included; templates are expanded
    // later.
    EXPECT_EQ(parsed.invocation.path, c.args[1]);
  }
}

// With no FILE the path becomes the default template, still with its % fields, and its ending
// follows the command: .png for a shot, .mp4 for a recording, .gif with --gif. A recording with
// --replay is the exception and gets an empty path.
TEST(CommandLine, NoFileGivesTheTimeStampedNameAndTheHabitsAreRead) {
  const struct {
    std::vector<std::string> args;
    const char* path;
  } cases[] = {
      {{"shot"}, "kavrix-%Y-%m-%d_%H-%M-%S.png"},
      {{"shot", "-n", "-q"}, "kavrix-%Y-%m-%d_%H-%M-%S.png"},
      {{"shot", "s_$w.png", "--no-clobber", "--quiet"}, "s_$w.png"},
      {{"record", "-t", "1m30s"}, "kavrix-%Y-%m-%d_%H-%M-%S.mp4"},
      {{"record", "--gif"}, "kavrix-%Y-%m-%d_%H-%M-%S.gif"},
      {{"record", "-n", "-q", "--replay", "5"}, ""},  // into memory only
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ParsedCommandLine parsed = parse_line(c.args);
    ASSERT_FALSE(parsed.exit_code) << parsed.error;
    EXPECT_EQ(parsed.invocation.path, c.path);
    // The rows give the two habits together or not at all, in short or long form, so one flag
    // serves both checks. The search for "-n " relies on the blank that the loop above puts after
    // each argument.
    const bool habits = line.find("-n ") != std::string::npos ||
                        line.find("--no-clobber") != std::string::npos;
    EXPECT_EQ(parsed.invocation.no_clobber, habits);
    EXPECT_EQ(parsed.invocation.quiet, habits);
  }
  EXPECT_EQ(parse_line({"record", "-t", "1m30s"}).invocation.duration_s, 90.0);
  EXPECT_TRUE(parse_line({"record", "--gif"}).invocation.request.gif);
}

// The empty path made here by leaving FILE out means memory only. An empty FILE typed by the user
// is something else and is refused even with --replay, as a row of the table of wrong arguments
// shows.
TEST(CommandLine, AReplayWithNoFileRecordsIntoMemoryOnly) {
  const ParsedCommandLine alone = parse_line({"record", "--replay", "30", "--test-pattern"});
  ASSERT_FALSE(alone.exit_code) << alone.error;
  EXPECT_EQ(alone.invocation.command, Command::record);
  EXPECT_EQ(alone.invocation.path, "");
  EXPECT_EQ(options_json(alone.invocation.request),
            R"({"display":0,"test_pattern":true,"replay_s":30})");
  const ParsedCommandLine dir = parse_line({"record", "--replay", "9", "--replay-dir", "saves"});
  ASSERT_FALSE(dir.exit_code) << dir.error;
  EXPECT_EQ(dir.invocation.replay_dir, "saves");
}

// Each row must end with exit code 2, a message that fits on one line and a hint at the right
// help: that of the command when one was recognised, the general one otherwise. Messages are
// compared in part, so their wording can change around the piece that matters.
TEST(CommandLine, WrongArgumentsGiveOneLineAndTheCommandsHelp) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // part of the message
    const char* hint;
  } cases[] = {
      {{}, "a command is needed", "kavrix --help"},
      {{"--bogus"}, "a command is needed", "kavrix --help"},
      {{"frobnicate"}, "unknown command 'frobnicate'", "kavrix --help"},
      {{"recrod", "c.mp4"}, "probe, windows, shot or record; did you mean record?",
       "kavrix --help"},
      {{"probe", "extra"}, "extra", "kavrix probe --help"},
      {{"shot", ""}, "FILE cannot be empty", "kavrix shot --help"},
      {{"shot", "a.png", "--bogus"}, "--bogus", "kavrix shot --help"},
      {{"shot", "a.png", "--fps", "30"}, "--fps", "kavrix shot --help"},
      {{"shot", "a.png", "--vfr"}, "--vfr", "kavrix shot --help"},
      {{"shot", "a.png", "--display", "1"}, "use --screen 1", "kavrix shot --help"},
      {{"shot", "a.png", "--display", "one"}, "not an X display name", "kavrix shot --help"},
      {{"shot", "a.png", "--screen", "-1"}, "from 0 to 2147483647", "kavrix shot --help"},
      {{"shot", "a.png", "--region", "1,2,3"}, "region '1,2,3'", "kavrix shot --help"},
      {{"shot", "a.png", "--png-level", "10"}, "from 0 to 9", "kavrix shot --help"},
      {{"shot", "a.png", "--quality", "0"}, "from 1 to 100", "kavrix shot --help"},
      {{"shot", "a.png", "--window", "abc"}, "not an X window id", "kavrix shot --help"},
      {{"shot", "a.png", "--delay", "-1"}, "delay '-1'", "kavrix shot --help"},
      {{"record", "c.mp4", "--fps", "121"}, "from 1 to 120", "kavrix record --help"},
      {{"record", "c.mp4", "-r", "0"}, "from 1 to 120", "kavrix record --help"},
      {{"record", "c.mp4", "--bitrate", "100"}, "above 100 kbit/s", "kavrix record --help"},
      {{"record", "c.mp4", "-t", "nan"}, "duration 'nan'", "kavrix record --help"},
      {{"record", "c.mp4", "--duration", "inf"}, "duration 'inf'", "kavrix record --help"},
      {{"record", "c.mp4", "--duration", "0"}, "duration '0'", "kavrix record --help"},
      {{"record", "c.mp4", "--duration", "0,5"}, "duration '0,5'", "kavrix record --help"},
      {{"record", "c.mp4", "-t", "1m3"}, "duration '1m3' is not a time", "kavrix record --help"},
      {{"shot", "--regoin", "1,2,3,4"}, "unknown option '--regoin'; did you mean --region?",
       "kavrix shot --help"},
      {{"record", "c.mp4", "--duraton=5"}, "unknown option '--duraton'; did you mean --duration?",
       "kavrix record --help"},
      {{"shot", "a.png", "b.png"}, "not expected: b.png", "kavrix shot --help"},
      {{"record", "c.mp4", "--gif"}, "--gif needs a FILE ending in .gif", "kavrix record --help"},
      {{"record", "-"}, "standard output is not supported", "kavrix record --help"},
      {{"record", "c.mp4", "--png-level", "3"}, "--png-level", "kavrix record --help"},
      {{"shot", "a.png", "--window-name", "("}, "not a regular expression", "kavrix shot --help"},
      {{"record", "c.mp4", "--window-name", "[a-"}, "not a regular expression",
       "kavrix record --help"},
      {{"shot", "a.png", "--window-name", "x", "--window", "0x400001"},
       "--window and --window-name cannot go together", "kavrix shot --help"},
      {{"record", "c.mp4", "--window", "7", "--window-name", "x"},
       "--window and --window-name cannot go together", "kavrix record --help"},
      {{"shot", "a.png", "--window-name", "x", "--test-pattern"}, "cannot go with --test-pattern",
       "kavrix shot --help"},
      {{"record", ""}, "FILE cannot be empty", "kavrix record --help"},
      {{"record", "", "--replay", "5"}, "FILE cannot be empty", "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "0"}, "replay '0' is not a whole number from 1 to 600",
       "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "601"}, "from 1 to 600", "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "2.5"}, "replay '2.5'", "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "-3"}, "replay '-3'", "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "ten"}, "replay 'ten'", "kavrix record --help"},
      {{"record", "c.mp4", "--replay"}, "--replay", "kavrix record --help"},
      {{"record", "c.gif", "--replay", "5"}, "--replay cannot go with a GIF",
       "kavrix record --help"},
      {{"record", "c.gif", "--frame-times"}, "--frame-times cannot go with a GIF",
       "kavrix record --help"},
      {{"record", "--replay", "5", "--frame-times"}, "--frame-times needs a FILE",
       "kavrix record --help"},
      {{"record", "c.mp4", "--replay-dir", "/tmp"}, "--replay-dir needs --replay",
       "kavrix record --help"},
      {{"record", "c.mp4", "--replay", "5", "--replay-dir", ""}, "--replay-dir cannot be empty",
       "kavrix record --help"},
      {{"shot", "a.png", "--replay", "5"}, "--replay", "kavrix shot --help"},
      {{"windows", "extra"}, "extra", "kavrix windows --help"},
      {{"windows", "--region", "1,2,3,4"}, "--region", "kavrix windows --help"},
      {{"windows", "--window-name", "x"}, "--window-name", "kavrix windows --help"},
      {{"windows", "--display", "one"}, "not an X display name", "kavrix windows --help"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ParsedCommandLine parsed = parse_line(c.args);
    // The exit code is set when the program has nothing more to do after reading the line. It must
    // be there before it is read on the next line, hence the ASSERT.
    ASSERT_TRUE(parsed.exit_code);
    EXPECT_EQ(*parsed.exit_code, 2);
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    // Bounds on the form of the message: no newline and fewer than 200 bytes, whatever the user
    // typed in these rows.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
    EXPECT_LT(parsed.error.size(), 200u) << parsed.error;
    EXPECT_EQ(parsed.hint, c.hint);
    EXPECT_FALSE(parsed.json);
  }
  // --json counts even when the rest of the line is wrong.
  EXPECT_TRUE(parse_line({"record", "c.mp4", "--json", "--fps", "0"}).json);
}

// The window list takes a display and a screen like the captures do, and resolve_screen treats it
// the same way: screen 1 comes from ":3.1", and --screen 2 wins over the ":0.1" of the
// environment.
TEST(CommandLine, WindowsAndWindowNameAreRead) {
  const ParsedCommandLine list = parse_line({"windows", "--display", ":3.1", "--json"});
  ASSERT_FALSE(list.exit_code) << list.error;
  EXPECT_EQ(list.invocation.command, Command::windows);
  EXPECT_TRUE(list.invocation.json);
  EXPECT_EQ(list.invocation.display_name, ":3.1");
  EXPECT_EQ(resolve_screen(list.invocation, nullptr), 1);
  EXPECT_EQ(resolve_screen(parse_line({"windows", "--screen", "2"}).invocation, ":0.1"), 2);

  // Both commands take the expression, and it may go with --monitor. It is kept as text, with its
  // anchors.
  for (const char* command : {"shot", "record"}) {
    SCOPED_TRACE(command);
    const ParsedCommandLine named =
        parse_line({command, "a.mkv", "--window-name", "^xterm$", "--monitor", "1"});
    ASSERT_FALSE(named.exit_code) << named.error;
    EXPECT_EQ(named.invocation.window_name, "^xterm$");
    // The window is looked up before the capture, not while reading the line.
    EXPECT_FALSE(named.invocation.request.window);
  }
  // An empty expression is one (it matches every window).
  EXPECT_EQ(parse_line({"shot", "a.png", "--window-name", ""}).invocation.window_name, "");
  // An expression that was not given is an empty optional, which is not the same as the empty text
  // above: one asks for no search, the other matches all names.
  EXPECT_FALSE(parse_line({"shot", "a.png"}).invocation.window_name);
}

// Help and version also set an exit code, but it is 0, and their text is in `out` and not in
// `error`. A caller therefore has to look at the code, not just at whether one is set.
TEST(CommandLine, HelpAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    const ParsedCommandLine parsed = parse_line({flag});
    ASSERT_TRUE(parsed.exit_code);
    EXPECT_EQ(*parsed.exit_code, 0);
    EXPECT_EQ(parsed.out, "kavrix 1.0.0\n");
  }
  const ParsedCommandLine help = parse_line({"record", "--help"});
  ASSERT_TRUE(help.exit_code);
  EXPECT_EQ(*help.exit_code, 0);
  for (const char* word : {"-r,--fps", "--bitrate", "--display", "--screen", "--region",
                           "--monitor", "--window", "--cursor", "--gif", "--vfr", "-t,--duration",
                           "--delay", "--test-pattern", "--json"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const ParsedCommandLine shot = parse_line({"shot", "--help"});
  for (const char* word : {"--png-level", "--quality", "standard output", "--window-name"}) {
    EXPECT_NE(shot.out.find(word), std::string::npos) << word;
  }
}

TEST(ReportText, LinesAndArgumentsIgnoreTheDecimalComma) {
  KAVRIX_IN_COMMA_LOCALE(locale);
  // First a proof that the locale works: the C library itself must now print a comma. Without this
  // check the rest would pass just as well under a locale with a point, and show nothing.
  char check[16];
  std::snprintf(check, sizeof check, "%.1f", 0.5);
  ASSERT_STREQ(check, "0,5") << "the locale is in force";
  EXPECT_EQ(describe_recording("c.mp4", R"({"output":"c.mp4","size_mb":1.25,)"
                                        R"("duration_s":3.00,"frames":90,"dropped_frames":2})"),
            "c.mp4: 3.00 s, 90 frames (2 dropped), 1.25 MiB");
  EXPECT_EQ(status_line(R"({"progress_percent":0,"elapsed_s":2.00,"size_mb":0.25,)"
                        R"("dropped_frames":0})", 10),
            "time=00:00:02.00 frames=21 fps=10.0 size=0.25MiB bitrate=1048.6kbit/s dropped=0");
  // The reader keeps to the point as well: "2.5" is 2.5 and "2,5" is refused, where a function
  // that follows the locale would do the opposite.
  ASSERT_TRUE(parse_seconds("2.5").has_value());
  EXPECT_DOUBLE_EQ(*parse_seconds("2.5"), 2.5);
  EXPECT_FALSE(parse_seconds("2,5").has_value());
}

// Valid text and broken bytes are replaced by different counts. A valid control character gives
// one question mark whatever its length, so the three bytes of U+202E become one; bytes that are
// not valid UTF-8 give one each, so the surrogate's three bytes become three.
TEST(WindowList, TerminalSafeReplacesWhatActsOnATerminal) {
  const struct {
    // These are std::string and not char pointers because one row holds a zero byte, which would
    // end a C string; its length of 8 is given for that reason. In the CSI row the literal is
    // split after \x9b, as the digits 31 would otherwise be read as part of the escape.
    std::string text, want;
  } cases[] = {
      {"plain title - Mozilla Firefox", "plain title - Mozilla Firefox"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\x1b]0;owned\x07rest", "?]0;owned?rest"},     // sets the terminal's title
      {"\x1b[2J\x1b[31mred", "?[2J?[31mred"},        // clears, colours
      {"a\tb\nc\rd\be", "a?b?c?d?e"},
      {std::string("nul\0here", 8), "nul?here"},
      {"del\x7f", "del?"},
      {"csi\xc2\x9b" "31m", "csi?31m"},  // the C1 CSI, U+009B
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // U+00A0 is no control
      {"\xe2\x80\xae" "txt.exe", "?txt.exe"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "?x?"},   // isolates
      {"\xff\xfe", "??"},                     // not UTF-8
      {"\xc0\xaf", "??"},                     // overlong '/'
      {"\xed\xa0\x80", "???"},                // a surrogate
      {"\xf4\x90\x80\x80", "????"},           // past U+10FFFF
      {"cut\xe6\x97", "cut??"},               // a sequence cut short
  };
  for (const auto& c : cases) {
    // The row is named by its cleaned text, so that a failure does not send the raw control
    // characters to the terminal.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(terminal_safe(c.text), c.want);
  }
}

// Two steps with a clear border: parse_window_report keeps titles exactly as they came, control
// characters included, and window_lines cleans them for the terminal. Code that prints a title
// taken from the entries must clean it too.
TEST(WindowList, ReportBecomesAlignedLinesInItsOrder) {
  const char* report =
      R"({"windows":[)"
      R"({"id":2097153,"title":"xterm","class":"XTerm","instance":"xterm","pid":4242,)"
      R"("x":0,"y":0,"width":484,"height":316,"mapped":true,"stacking":0},)"
      R"({"id":0,"title":"not a window","class":"","instance":"","pid":0,)"
      R"("x":0,"y":0,"width":1,"height":1,"mapped":true,"stacking":1},)"
      R"({"id":4194311,"title":"tab\tand \u001b[31mred\u0000","class":"","instance":"",)"
      R"("pid":0,"x":-5,"y":12,"width":1920,"height":1080,"mapped":false,"stacking":2},)"
      R"({"id":536870911,"title":"","class":"Caf\u00e9\u001b","instance":"cafe","pid":7,)"
      R"("x":10,"y":-20,"width":20,"height":10,"mapped":true,"stacking":3}]})";
  const auto windows = parse_window_report(report);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 3u);  // id 0 is no X window
  EXPECT_EQ((*windows)[0].instance, "xterm");
  EXPECT_TRUE((*windows)[0].mapped);
  EXPECT_FALSE((*windows)[1].mapped);
  // The length 17 counts the tab, the escape and the closing zero byte, which a plain literal
  // would lose. The stored title must still have all of them.
  EXPECT_EQ((*windows)[1].title, std::string("tab\tand \x1b[31mred\0", 17));
  // Ids are in hexadecimal, and a missing pid or class shows as a dash. The offsets follow a plus
  // sign even when negative, as in +-5. Column widths count characters, not bytes: the cleaned
  // class "Café?" has 5 characters in 6 bytes, as wide as "XTerm", so the titles start 7 places
  // after the class column begins. An empty title leaves no blanks at the end.
  const std::vector<std::string> want = {
      "0x200001    4242  484x316+0+0      XTerm  xterm",
      "0x400007    -     1920x1080+-5+12  -      tab?and ?[31mred?",
      "0x1fffffff  7     20x10+10+-20     Caf\xc3\xa9?",
  };
  EXPECT_EQ(window_lines(*windows), want);
  EXPECT_TRUE(window_lines({}).empty());

  // "null" and "[]" are valid JSON but hold no list of windows, and they are refused like broken
  // text. A proper empty list, further down, is a result with no entries, so a caller can tell "no
  // windows" from "no answer".
  for (const char* bad : {"", "[]", R"({"windows":{}})", R"({"windows":[)", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_window_report(bad));
  }
  EXPECT_FALSE(parse_window_report(nullptr));
  EXPECT_EQ(parse_window_report(R"({"windows":[]})")->size(), 0u);

  // The windows asked for, in the report's order, every member kept.
  EXPECT_EQ(window_report_subset(report, {536870911, 2097153}),
            R"({"windows":[)"
            R"({"id":2097153,"title":"xterm","class":"XTerm","instance":"xterm","pid":4242,)"
            R"("x":0,"y":0,"width":484,"height":316,"mapped":true,"stacking":0},)"
            R"({"id":536870911,"title":"","class":"Caf)" "\xc3\xa9" R"(\u001B","instance":"cafe",)"
            R"("pid":7,"x":10,"y":-20,"width":20,"height":10,"mapped":true,"stacking":3}]})");
  EXPECT_EQ(window_report_subset("not json", {1}), "not json");

  // Without a display name the member "x_display" is left out. With one, the name is escaped, so
  // that a quote in it cannot end the JSON string.
  EXPECT_EQ(window_list_options(0, ""), R"({"display":0})");
  EXPECT_EQ(window_list_options(1, "host\"x:2.1"), R"({"display":1,"x_display":"host\"x:2.1"})");
}

// pick_windows tries the title, the class and the instance each on its own, then sorts the matches
// by whether the window is mapped. The unmapped matches are returned too, in a list of their own,
// rather than being dropped.
TEST(WindowList, NamesMatchTitleClassOrInstanceInAnyCase) {
  WindowEntry term;
  term.id = 1, term.title = "~/src: vim main.c", term.class_name = "XTerm",
  term.instance = "xterm", term.mapped = true;
  WindowEntry browser;
  browser.id = 2, browser.title = "Kavrix \xe2\x80\x94 Mozilla Firefox",
  browser.class_name = "firefox-esr", browser.instance = "Navigator", browser.mapped = true;
  WindowEntry leader;  // a toolkit's unmapped leader window, of the same class
  // `mapped` is not set here and stays at its default, false, and so does the title, which is
  // empty. The row "^$" depends on both: it matches this window alone, and as an unmapped one.
  leader.id = 3, leader.class_name = "firefox-esr", leader.instance = "firefox-esr";
  const std::vector<WindowEntry> windows = {term, browser, leader};
  const struct {
    const char* pattern;
    std::vector<uint32_t> mapped, unmapped;
  } cases[] = {
      {"xterm", {1}, {}},          // class and instance
      {"^xterm$", {1}, {}},        // anchors hold for each text on its own
      {"VIM", {1}, {}},            // title, any case
      {"navigator", {2}, {}},      // instance only
      {"firefox", {2}, {3}},       // the unmapped one is no candidate
      {"^firefox-esr$", {2}, {3}},
      {"Mozilla Firefox$", {2}, {}},
      {"main\\.c|kavrix", {1, 2}, {}},
      {"", {1, 2}, {3}},           // matches everything
      {"^$", {}, {3}},             // an empty title: the leader's
      {"chromium", {}, {}},
      {"src: vim main\\.c\\b", {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto pattern = compile_window_name(c.pattern);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(window_name_error(c.pattern), "");
    const WindowPick pick = pick_windows(*pattern, windows);
    // Just the ids are compared, in order, so the rows also check that the windows keep the order
    // of the list they came from.
    std::vector<uint32_t> mapped, unmapped;
    for (const auto& w : pick.mapped) mapped.push_back(w.id);
    for (const auto& w : pick.unmapped) unmapped.push_back(w.id);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_EQ(unmapped, c.unmapped);
  }
  // A title of hundreds of kilobytes (any client may set one) is searched
  // from its start: neither the stack nor the time runs out.
  WindowEntry huge;
  huge.id = 4, huge.mapped = true;
  // The title's beginning must be searched and its end must not: "^start" matches, " end$" does
  // not. "a$" must fail as well, because the place where the search stops is not the end of the
  // title, and `$` may not match there.
  huge.title = "start \xc3\xa9" + std::string(300000, 'a') + " end";
  huge.class_name = std::string(1022, 'b') + "\xe2\x98\x95";  // cut inside the last character
  // The class is 1022 + 3 = 1025 bytes, so a limit of 1023 or 1024 falls inside its last
  // character. The piece left of that character is not searched, hence "b\xe2" fails, and "b$"
  // fails because the text goes on after the cut. In the first pattern the literal is split
  // because an a after \xa9 would be read as a hexadecimal digit.
  for (const auto& [text, match] : std::vector<std::pair<const char*, bool>>{
           {"^start \xc3\xa9" "a", true}, {".*x", false}, {"(a|b)+z", false}, {" end$", false},
           {"a$", false}, {"b\xe2", false}, {"b$", false}, {"^b+", true}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(window_matches(*compile_window_name(text), huge), match);
  }

  for (const char* bad : {"(", "[a-", "*x", "a{2,1}", "x)", "\\"}) {
    SCOPED_TRACE(bad);
    // The reason comes back through an optional second argument. It must be filled in for a bad
    // expression, since window_name_error is expected to end with one.
    std::string why;
    EXPECT_FALSE(compile_window_name(bad, &why));
    EXPECT_FALSE(why.empty());
    const std::string error = window_name_error(bad);
    // rfind with position 0 looks at the very start and nowhere else, so this asks whether the
    // message begins with the given words. What follows the colon is left open, as it is the regex
    // library's own text.
    EXPECT_EQ(error.rfind(std::string("window name '") + bad + "' is not a regular expression: ",
                          0),
              0u)
        << error;
  }
  // The expression is shown as the terminal may show it.
  EXPECT_EQ(window_name_error("\x1b[(").find('\x1b'), std::string::npos);
}

struct PendingCase {
  const char* label;
  std::string path;
  bool pending;        // whether the capture goes to a fresh name first
  std::string target;  // the file that holds it after commit(), when pending
};

// The name of a save is put together from the recording's stem, the time and the recording's
// ending. With no replay folder it goes beside the recording; with one, just the folder changes.
// In "talk.final.mp4" the ending starts at the last dot, so "talk.final" is the stem.
TEST(ReplayName, StemExtensionFolderAndTimeOfTheSave) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  // Stands in for the question "does this file exist", which the function asks through its last
  // argument. The test thus needs no files, and here no name is ever taken.
  const auto none = [](const std::string&) { return false; };
  const struct {
    const char* replay_dir;
    const char* output;
    const char* name;
  } cases[] = {
      {"", "clip.mkv", "clip-replay-20260102-030405.mkv"},
      {"", "/v/talk.final.mp4", "/v/talk.final-replay-20260102-030405.mp4"},
      {"saves", "/v/talk.mov", "saves/talk-replay-20260102-030405.mov"},
      {"saves/", "rel/c.webm", "saves/c-replay-20260102-030405.webm"},
      // Memory only, or no extension to follow: MP4.
      {"", "", "kavrix-replay-20260102-030405.mp4"},
      {"/r", "", "/r/kavrix-replay-20260102-030405.mp4"},
      {"", "noext", "noext-replay-20260102-030405.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.replay_dir) + " | " + c.output);
    EXPECT_EQ(replay_file_name(replay_folder(c.replay_dir, c.output), c.output, when, none),
              c.name);
  }
  // Saves within one second get names of their own.
  std::vector<std::string> used = {"c-replay-20260102-030405.mp4",
                                   "c-replay-20260102-030405-2.mp4"};
  const auto taken = [&](const std::string& name) {
    return std::find(used.begin(), used.end(), name) != used.end();
  };
  // The plain name and the one with -2 are both taken, so the third save gets -3. The count starts
  // at 2 because the name without a number is the first.
  EXPECT_EQ(replay_file_name("", "c.mp4", when, taken), "c-replay-20260102-030405-3.mp4");
}

TEST(PendingFile, GoesNextToTheFileItReplacesAndKeepsLinksAndTheExtension) {
  // mkdtemp writes the final name over the X's, so this must be an array that can be changed and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/kavrix-pending-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/real");
  { std::ofstream(dir + "/old.jpg") << "old"; }
  { std::ofstream(dir + "/real/target.png") << "old"; }
  { std::ofstream(dir + "/linked.png") << "old"; }
  // Gives one file two names. Putting a new file in place of one name would leave the other on the
  // old contents, so for such a file `ok()` must be false.
  ASSERT_EQ(link((dir + "/linked.png").c_str(), (dir + "/second.png").c_str()), 0);
  // A relative link target counts from the folder of the link, not from the working directory. The
  // table therefore expects the result in real/ under the test folder.
  ASSERT_EQ(symlink("real/target.png", (dir + "/sym.png").c_str()), 0);
  ASSERT_EQ(symlink("real/dangling.png", (dir + "/dangling.png").c_str()), 0);
  const PendingCase cases[] = {
      {"a new name", dir + "/new.png", true, dir + "/new.png"},
      {"an existing file", dir + "/old.jpg", true, dir + "/old.jpg"},
      {"a link", dir + "/sym.png", true, dir + "/real/target.png"},
      {"a link to no file yet", dir + "/dangling.png", true, dir + "/real/dangling.png"},
      {"a file of two names", dir + "/linked.png", false, ""},
      {"a device", "/dev/null", false, ""},
      {"standard output", "/dev/stdout", false, ""},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new object for each row, whose destructor runs at the end of the pass. After a successful
    // commit it has to leave the finished file alone.
    PendingFile pending(c.path);
    ASSERT_EQ(pending.ok(), c.pending) << pending.path();
    if (!c.pending) continue;
    const std::filesystem::path fresh(pending.path());
    // The fresh file must be in the folder of the final target, for a link the folder it points
    // to: a rename works only within one file system. The ending has to match too, so that code
    // choosing a format by it makes the same choice for both names.
    EXPECT_EQ(fresh.parent_path(), std::filesystem::path(c.target).parent_path());
    EXPECT_EQ(fresh.extension(), std::filesystem::path(c.target).extension());
    EXPECT_NE(fresh, std::filesystem::path(c.target));
    { std::ofstream(pending.path()) << "new"; }
    // commit() gives 0 or an errno value, as the EEXIST further down shows. The file written above
    // is closed by then, since the temporary stream ends with its statement.
    ASSERT_EQ(pending.commit(), 0);
    std::ifstream in(c.target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "new");
  }
  // Without replace, a file that came meanwhile stays as it is.
  {
    // The name is free when the pending file is set up and is taken just before the commit. The
    // check therefore has to be made at commit time, and with false it must fail and not
    // overwrite.
    PendingFile pending(dir + "/came.png");
    { std::ofstream(pending.path()) << "new"; }
    { std::ofstream(dir + "/came.png") << "came"; }
    EXPECT_EQ(pending.commit(false), EEXIST);
    std::ifstream in(dir + "/came.png");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "came");
    // Cleared away so that the list of names at the end does not depend on this part.
    std::filesystem::remove(dir + "/came.png");
  }
  // Links stayed links; a pending file that was not committed is removed.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/sym.png"));
  // is_symlink looks at the link itself. The target exists by now, as a row above wrote through
  // the link, and the link must not have become a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling.png"));
  { PendingFile abandoned(dir + "/old.jpg"); }
  // The complete list of the folder shows that no fresh name was left behind, neither by the
  // committed files nor by the refused commit nor by the abandoned one. A folder is read in no
  // fixed order, so the names are sorted first.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.png", "linked.png", "new.png", "old.jpg",
                                             "real", "second.png", "sym.png"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrix_cli
