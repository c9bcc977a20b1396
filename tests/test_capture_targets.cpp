// The keys that pick what to capture ("monitor", "cursor", "window"), the
// probe report's monitor lists, and the pointer's blending: pure routines,
// no server.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/capture_options.h"
#include "common/reports.h"
#include "x11/cursor_overlay.h"
#include "x11/monitors.h"

namespace {

// The text goes in by pointer and length, and the record comes back by value. A 32-bit field the
// parser skipped would read 0x5A5A5A5A instead of a believable 0, so the tests that expect 0 would
// fail on it.
kavrix::CaptureOptions parse(const std::string& text) {
  kavrix::CaptureOptions o;
  std::memset(&o, 0x5A, sizeof o);  // every field must be written
  kavrix::parse_options_n(text.data(), text.size(), &o);
  return o;
}

// What one text must parse to. The monitor index and name count only where has_monitor is 1. A
// window of 0 is ambiguous by itself: window_asked tells a key that named no usable window (1)
// from no request at all (0).
struct TargetCase {
  const char* text;
  int32_t has_monitor;
  int32_t monitor_index;
  const char* monitor_name;
  int32_t cursor;
  uint32_t window;
  int32_t window_asked = 0;  // named, usable or not: never the whole screen
};

TEST(CaptureTargetOptions, EachKeyAcceptsWhatItDocumentsAndIgnoresTheRest) {
  // Wrong types are treated differently per key: a monitor of 1.5, null or true counts as not
  // asked, while a window of true or 1.0 is asked but unusable, and only null drops it. 4294967296
  // is 2^32, which cut to 32 bits would pick monitor 0, so -1 is expected. 536870911 (0x1FFFFFFF)
  // is the last window accepted. The name with an embedded NUL must come back empty, since as a C
  // string it would read as the different name "a".
  const TargetCase cases[] = {
      {"{}", 0, 0, "", 0, 0},
      {R"({"fps":10})", 0, 0, "", 0, 0},
      {R"({"monitor":0})", 1, 0, "", 0, 0},
      {R"({"monitor":3})", 1, 3, "", 0, 0},
      {R"({"monitor":-1})", 1, -1, "", 0, 0},  // asked for, names none
      {R"({"monitor":4294967296})", 1, -1, "", 0, 0},
      {R"({"monitor":"DP-1"})", 1, -1, "DP-1", 0, 0},
      {R"({"monitor":"HDMI-A-0","display":1})", 1, -1, "HDMI-A-0", 0, 0},
      {R"({"monitor":""})", 0, 0, "", 0, 0},
      {R"({"monitor":1.5})", 0, 0, "", 0, 0},
      {R"({"monitor":null})", 0, 0, "", 0, 0},
      {R"({"monitor":true})", 0, 0, "", 0, 0},
      // 64 bytes do not fit the record: a name that no monitor has.
      {R"({"monitor":"0123456789012345678901234567890123456789012345678901234567890123"})", 1,
       -1, "", 0, 0},
      {R"({"monitor":"a\u0000b"})", 1, -1, "", 0, 0},
      {R"({"cursor":true})", 0, 0, "", 1, 0},
      {R"({"cursor":false})", 0, 0, "", 0, 0},
      {R"({"cursor":1})", 0, 0, "", 0, 0},
      {R"({"cursor":"yes"})", 0, 0, "", 0, 0},
      {R"({"window":4194311})", 0, 0, "", 0, 4194311, 1},
      {R"({"window":"0x400007"})", 0, 0, "", 0, 0x400007, 1},
      {R"({"window":"0X400007"})", 0, 0, "", 0, 0x400007, 1},
      {R"({"window":"4194311"})", 0, 0, "", 0, 4194311, 1},
      {R"({"window":"0x"})", 0, 0, "", 0, 0, 1},
      {R"({"window":"0x40zz"})", 0, 0, "", 0, 0, 1},
      {R"({"window":-5})", 0, 0, "", 0, 0, 1},
      {R"({"window":536870912})", 0, 0, "", 0, 0, 1},  // beyond 29 bits: no X id
      {R"({"window":536870911})", 0, 0, "", 0, 0x1FFFFFFF, 1},
      {R"({"window":1.0})", 0, 0, "", 0, 0, 1},
      {R"({"window":0})", 0, 0, "", 0, 0, 1},
      {R"({"window":"0x20000000"})", 0, 0, "", 0, 0, 1},
      {R"({"window":3735928559})", 0, 0, "", 0, 0, 1},  // 0xdeadbeef
      {R"({"window":"x"})", 0, 0, "", 0, 0, 1},
      {R"({"window":true})", 0, 0, "", 0, 0, 1},
      {R"({"window":null})", 0, 0, "", 0, 0, 0},  // null names none
      {R"({"monitor":"L","cursor":true,"window":12,"region":{"x":1,"y":2,"w":3,"h":4}})", 1, -1,
       "L", 1, 12, 1},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.text);
    const kavrix::CaptureOptions o = parse(c.text);
    EXPECT_EQ(o.has_monitor, c.has_monitor);
    // Without a monitor request the index and name are not compared, so the zeros and empty names
    // in those rows are only fillers.
    if (c.has_monitor) {
      EXPECT_EQ(o.monitor_index, c.monitor_index);
      EXPECT_STREQ(o.monitor_name, c.monitor_name);
      // The last byte of the array must be zero even for a short name such as "DP-1", so the 0x5A
      // fill may not survive there and the name is terminated whatever its length.
      EXPECT_EQ(o.monitor_name[kavrix::kMonitorNameSize - 1], '\0');
    }
    EXPECT_EQ(o.cursor, c.cursor);
    EXPECT_EQ(o.window, c.window);
    EXPECT_EQ(o.window_asked, c.window_asked);
    // The keys of before keep their values beside the new ones.
    EXPECT_EQ(o.fps, std::strstr(c.text, "fps") ? 10 : 30);
  }
}

// The trailing comma makes the text invalid only at its very end, after three well-formed keys. A
// parser that stored values as it met them would leave monitor 1, the cursor and window 5 behind;
// the targets must all read as off instead.
TEST(CaptureTargetOptions, AnInvalidTextLeavesEveryTargetOff) {
  const kavrix::CaptureOptions o = parse(R"({"monitor":1,"cursor":true,"window":5,})");
  EXPECT_EQ(o.has_monitor, 0);
  EXPECT_EQ(o.cursor, 0);
  EXPECT_EQ(o.window, 0u);
}

TEST(MonitorChoice, ByIndexOrByExactName) {
  // The names overlap on purpose: "DP-1" is a prefix of "DP-1-1", and "DP" of both. A prefix match
  // or one that ignores case would pick a monitor in rows that expect none. With three monitors,
  // index 2 is the last valid one and 3 must find nothing.
  std::vector<kavrix::MonitorInfo> monitors(3);
  std::strcpy(monitors[0].name, "DP-1");
  std::strcpy(monitors[1].name, "HDMI-1");
  std::strcpy(monitors[2].name, "DP-1-1");
  struct Case {
    const char* text;
    int expected;  // index, -1: none
  } cases[] = {
      {R"({"monitor":0})", 0},        {R"({"monitor":2})", 2},
      {R"({"monitor":3})", -1},       {R"({"monitor":-1})", -1},
      {R"({"monitor":"HDMI-1"})", 1}, {R"({"monitor":"DP-1-1"})", 2},
      {R"({"monitor":"dp-1"})", -1},  {R"({"monitor":"DP"})", -1},
      {R"({"fps":5})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const kavrix::MonitorInfo* m = kavrix::find_monitor(monitors, parse(c.text));
    // The result points into the vector passed in, so subtracting its start gives the index; a
    // null result stands for no monitor and becomes -1.
    EXPECT_EQ(m ? static_cast<int>(m - monitors.data()) : -1, c.expected);
  }
}

// The rate is the pixel clock over htotal times vtotal, rounded to the nearest integer: 53080000 /
// (1680 * 828) is 38.16, so 38. Flag 0x10 doubles it (74250000 / 2475000 = 30, so 60) and flag
// 0x20 halves it (59.94 becomes 29.97, so 30). A zero clock or a zero total must give 0, not a
// division by zero.
TEST(MonitorRefresh, TheModesRateRounded) {
  struct Case {
    uint32_t clock, htotal, vtotal, flags;
    int32_t hz;
  } cases[] = {
      {148500000, 2200, 1125, 0, 60},        // 1080p60
      {148350000, 2200, 1125, 0, 60},        // 59.94
      {533250000, 4000, 2222, 0, 60},        // 59.997, 4K
      {53080000, 1680, 828, 0, 38},          // 38.16
      {74250000, 2200, 1125, 0x10, 60},      // interlaced 1080i: 60 fields
      {25175000, 800, 525, 0x20, 30},        // double scan halves the rate
      {0, 1280, 800, 0, 0},                  // a virtual server's mode
      {148500000, 0, 1125, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clock) + " Hz clock");
    EXPECT_EQ(kavrix::mode_refresh_hz(c.clock, c.htotal, c.vtotal, c.flags), c.hz);
  }
}

// A probe report of `displays` screens with `monitors` monitors each, every
// monitor name `name_length` bytes long.
struct ProbeInput {
  // Owns the text that the monitor entries are built from, as monitors owns the arrays that
  // displays refers to. A copy of this struct would still refer to the original's storage, so the
  // original has to outlive its use.
  std::vector<std::string> names;
  std::vector<std::vector<kavrix::ProbeMonitor>> monitors;
  std::vector<kavrix::ProbeDisplay> displays;
  ProbeInput(int displays_count, int monitor_count, int name_length) {
    // All names are made before the first c_str() is taken. Growing the vector moves its strings,
    // and a pointer to a short string taken earlier would then dangle.
    for (int d = 0; d < displays_count; ++d) {
      for (int m = 0; m < monitor_count; ++m) {
        // The quote and backslash make the report escape the names. The resize pads or cuts: at
        // length 8 "M0-0" keeps both characters and gains two x, while at length 4 both are cut
        // off and the plain "M0-0" remains.
        std::string name = "M" + std::to_string(d) + "-" + std::to_string(m) + "\"\\";
        name.resize(static_cast<size_t>(name_length), 'x');
        names.push_back(name);
      }
    }
    monitors.resize(static_cast<size_t>(displays_count));
    size_t n = 0;
    for (int d = 0; d < displays_count; ++d) {
      for (int m = 0; m < monitor_count; ++m) {
        // Position and rate change with the monitor and height with the display, so an entry
        // listed in the wrong place shows up in the values. Only the first monitor of each display
        // is primary.
        monitors[d].push_back(
            {names[n++].c_str(), m * 1920, 0, 1920, 1080 + d, m == 0, 60 + m});
      }
    }
    // This needs a loop of its own after the monitors are complete: the data() pointers stored
    // here would be invalidated by another push_back into the same list.
    for (int d = 0; d < displays_count; ++d) {
      displays.push_back({d, 1920 * monitor_count, 1080 + d, 60, monitors[d].data(),
                          monitors[d].size()});
    }
  }
};

TEST(ProbeReportMonitors, ListsEveryDisplayAndMonitorInOrder) {
  // Names of four bytes lose their quote and backslash, so the expected text needs no escapes. Two
  // monitors of 1920 side by side give the display width of 3840.
  ProbeInput in(2, 2, 4);
  char out[kavrix::kProbeReportSize];
  kavrix::format_probe_report(out, sizeof out, in.displays.data(), in.displays.size());
  const std::string name00 = in.names[0];
  EXPECT_EQ(std::string(out),
            "{\"displays\":[{\"index\":0,\"width\":3840,\"height\":1080,\"refresh_hz\":60,"
            "\"monitors\":[{\"name\":\"M0-0\",\"x\":0,\"y\":0,\"width\":1920,\"height\":1080,"
            "\"primary\":true,\"refresh_hz\":60},{\"name\":\"M0-1\",\"x\":1920,\"y\":0,"
            "\"width\":1920,\"height\":1080,\"primary\":false,\"refresh_hz\":61}]},"
            "{\"index\":1,\"width\":3840,\"height\":1081,\"refresh_hz\":60,"
            "\"monitors\":[{\"name\":\"M1-0\",\"x\":0,\"y\":0,\"width\":1920,\"height\":1081,"
            "\"primary\":true,\"refresh_hz\":60},{\"name\":\"M1-1\",\"x\":1920,\"y\":0,"
            "\"width\":1920,\"height\":1081,\"primary\":false,\"refresh_hz\":61}]}],"
            "\"capture_method\":\"x11\",\"can_audio\":true}");
}

// Whatever the size of the buffer and of the lists, the report is whole
// JSON: monitors and displays that do not fit are left out whole, in order
// from the end, and the report says so.
TEST(ProbeReportMonitors, TooManyMonitorsAreCutBeforeTheJsonIs) {
  // The shapes overflow in different ways: one display with very many monitors, long names, or
  // many displays with one monitor each. The last shape is a single monitor with a long name,
  // which must fit whole at the regular report size.
  struct Shape {
    int displays, monitors, name_length;
  } shapes[] = {{1, 200, 8}, {4, 16, 63}, {255, 1, 6}, {3, 40, 20}, {1, 1, 63}};
  for (const Shape& shape : shapes) {
    ProbeInput in(shape.displays, shape.monitors, shape.name_length);
    for (size_t size : {size_t{128}, size_t{300}, size_t{1000}, size_t{2049}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(shape.displays) + " displays of " +
                   std::to_string(shape.monitors) + " monitors, buffer " + std::to_string(size));
      // The buffer starts without any zero byte, so a report that was not terminated gives a
      // length equal to the size. The assertion below then stops the test before the JSON parser
      // reads past the end.
      std::vector<char> out(size, '\x7f');
      kavrix::format_probe_report(out.data(), size, in.displays.data(), in.displays.size());
      const size_t length = strnlen(out.data(), size);
      ASSERT_LT(length, size);
      rapidjson::Document doc;
      doc.Parse(out.data());
      ASSERT_FALSE(doc.HasParseError()) << out.data();
      ASSERT_TRUE(doc.IsObject());
      // These fields come after the display list, so finding them shows that room was kept for the
      // end of the report when the list was cut.
      EXPECT_STREQ(doc["capture_method"].GetString(), "x11");
      EXPECT_TRUE(doc["can_audio"].GetBool());
      const auto& displays = doc["displays"];
      size_t listed = 0;
      // Becomes false as soon as one display or one monitor is missing, and is then compared with
      // the presence of the "truncated" key, so the key may be neither forgotten nor set on a full
      // report.
      bool complete = displays.Size() == in.displays.size();
      for (rapidjson::SizeType d = 0; d < displays.Size(); ++d) {
        EXPECT_EQ(displays[d]["index"].GetInt(), static_cast<int>(d));
        const auto& monitors = displays[d]["monitors"];
        complete = complete && monitors.Size() == in.monitors[d].size();
        for (rapidjson::SizeType m = 0; m < monitors.Size(); ++m, ++listed) {
          EXPECT_EQ(std::string(monitors[m]["name"].GetString()), in.monitors[d][m].name);
          EXPECT_EQ(monitors[m]["refresh_hz"].GetInt(), in.monitors[d][m].refresh_hz);
        }
        // Only the last display listed may have lost monitors.
        if (d + 1 < displays.Size()) {
          EXPECT_EQ(monitors.Size(), in.monitors[d].size());
        }
      }
      EXPECT_EQ(doc.HasMember("truncated"), !complete);
      if (!complete) {
        // Nothing more would have fitted: the next monitor is longer than
        // the room that is left.
        EXPECT_GT(length + 256, size) << "cut too early: " << length << " of " << size;
      }
      if (size == kavrix::kProbeReportSize && shape.displays == 1 && shape.monitors == 1) {
        EXPECT_TRUE(complete);
      }
    }
  }
}

// The sound server's sources go at the end, escaped, each whole or not at
// all, and the report stays whole JSON with a single "truncated" key.
TEST(ProbeReportSoundSources, SourcesAreAppendedWholeAndEscaped) {
  char out[kavrix::kProbeReportSize];
  kavrix::format_probe_report(out, sizeof out, 1920, 1080, 60);
  const kavrix::ProbeSoundSource two[] = {{"out.monitor", "Monitor of \"Out\"", true},
                                          {"mic\x01", "", false}};
  kavrix::append_probe_sound_sources(out, sizeof out, two, 2);
  EXPECT_STREQ(out,
               "{\"displays\":[{\"index\":0,\"width\":1920,\"height\":1080,\"refresh_hz\":60}],"
               "\"capture_method\":\"x11\",\"can_audio\":true,\"audio_sources\":["
               "{\"name\":\"out.monitor\",\"description\":\"Monitor of \\\"Out\\\"\","
               "\"monitor\":true},{\"name\":\"mic\\u0001\",\"description\":\"\","
               "\"monitor\":false}]}");
  kavrix::format_probe_report(out, sizeof out, 1920, 1080, 60);
  kavrix::append_probe_sound_sources(out, sizeof out, nullptr, 0);
  EXPECT_NE(std::strstr(out, "\"can_audio\":true,\"audio_sources\":[]}"), nullptr) << out;

  struct Shape {
    int displays, monitors, sources, name_length;
  } shapes[] = {{1, 1, 3, 20}, {1, 1, 60, 63}, {4, 16, 8, 40}, {1, 200, 4, 10}, {1, 1, 2, 900}};
  for (const Shape& shape : shapes) {
    ProbeInput in(shape.displays, shape.monitors, 8);
    std::vector<std::string> names, descriptions;
    for (int i = 0; i < shape.sources; ++i) {
      // Each quote takes two bytes once escaped, so 900 of them need 1800 bytes. Room has to be
      // measured on the escaped text, not on the length of the name.
      names.push_back("src" + std::to_string(i) + std::string(shape.name_length, '"'));
      descriptions.push_back("Source " + std::to_string(i));
    }
    std::vector<kavrix::ProbeSoundSource> sources;
    for (int i = 0; i < shape.sources; ++i) {
      sources.push_back({names[i].c_str(), descriptions[i].c_str(), i % 2 == 0});
    }
    for (size_t size : {size_t{300}, size_t{1000}, size_t{2049}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(shape.sources) + " sources of " +
                   std::to_string(shape.name_length) + " quotes, buffer " + std::to_string(size));
      std::vector<char> text(size, '\x7f');
      kavrix::format_probe_report(text.data(), size, in.displays.data(), in.displays.size());
      // Read before the sources are appended, because appending may set the same key. Later this
      // tells a cut made in the displays from one made in the sources.
      const bool displays_cut = std::strstr(text.data(), "\"truncated\"") != nullptr;
      kavrix::append_probe_sound_sources(text.data(), size, sources.data(), sources.size());
      ASSERT_LT(strnlen(text.data(), size), size);
      rapidjson::Document doc;
      doc.Parse(text.data());
      ASSERT_FALSE(doc.HasParseError()) << text.data();
      // A report already cut to its last byte has no room even for the key.
      if (!doc.HasMember("audio_sources")) {
        // Leaving the sources key out altogether is accepted only when the displays had already
        // been cut.
        EXPECT_TRUE(displays_cut) << text.data();
        continue;
      }
      const auto& listed = doc["audio_sources"];
      // Entry i must be source i, so what is listed is an unbroken run from the start and sources
      // are dropped only from the end.
      for (rapidjson::SizeType i = 0; i < listed.Size(); ++i) {
        EXPECT_EQ(listed[i]["name"].GetString(), names[i]);
        EXPECT_EQ(listed[i]["monitor"].GetBool(), i % 2 == 0);
      }
      const bool all = listed.Size() == sources.size();
      const std::string whole(text.data());
      const size_t first_cut = whole.find("\"truncated\":true");
      // The key is expected when either list was cut. If both were, the search below makes sure it
      // was not written a second time.
      EXPECT_EQ(first_cut != std::string::npos, displays_cut || !all);
      if (first_cut != std::string::npos) {
        EXPECT_EQ(whole.find("\"truncated\"", first_cut + 1), std::string::npos) << whole;
      }
      if (size == kavrix::kProbeReportSize && shape.sources <= 3 && shape.name_length < 100) {
        EXPECT_TRUE(all);
      }
    }
  }
}

// Sixteen bytes cannot hold even the fixed fields, so no valid JSON is possible. The buffer is
// filled with x first, so the empty string must come from a terminator written by the call.
TEST(ProbeReportMonitors, ATinyBufferGetsTheEmptyText) {
  ProbeInput in(1, 1, 4);
  char out[16];
  std::memset(out, 'x', sizeof out);
  kavrix::format_probe_report(out, sizeof out, in.displays.data(), in.displays.size());
  EXPECT_STREQ(out, "");
}

// The blend of one premultiplied pixel over a picture pixel, in reals.
uint8_t reference_over(uint32_t source, uint32_t alpha, uint8_t dest) {
  // The colour already includes its alpha, so only the picture is scaled. Source 32 at alpha 128
  // over 100 gives 32 + 100 * 127 / 255 = 81.8, so 82. Source 255 at alpha 32 over 200 would give
  // about 430 and is held at 255.
  const double v = source + dest * (255.0 - alpha) / 255.0;
  return static_cast<uint8_t>(std::lround(v > 255 ? 255 : v));
}

TEST(CursorBlend, PremultipliedColoursOverThePictureClippedAtEveryEdge) {
  kavrix::CursorImage image;
  image.width = 5;
  image.height = 4;
  image.xhot = 2;
  image.yhot = 1;
  // Every alpha class: clear, opaque, half, faint, and an invalid word whose
  // colour exceeds its alpha (clamped, not wrapped).
  const uint32_t words[] = {0x00000000, 0xFF102030, 0x80402010, 0x10080808, 0x20FF0000};
  // There are five words and five columns, so each column holds one alpha class in every row.
  for (int i = 0; i < image.width * image.height; ++i) image.argb.push_back(words[i % 5]);

  struct Case {
    const char* name;
    int x, y;
  } cases[] = {{"inside", 10, 6}, {"left edge", 0, 6},    {"right edge", 15, 6},
               {"top edge", 10, 0}, {"bottom edge", 10, 11}, {"top left corner", -1, -1},
               {"bottom right corner", 17, 12}, {"wholly outside", 40, 40}, {"above", 5, -10}};
  constexpr int kW = 16, kH = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool alpha : {false, true}) {
      std::vector<uint8_t> picture(kW * kH * 4);
      // Neighbouring bytes differ, so a pixel blended at the wrong place or with its channels
      // swapped changes the result.
      for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + 3);
      std::vector<uint8_t> expected = picture;
      for (int r = 0; r < image.height; ++r) {
        for (int col = 0; col < image.width; ++col) {
          // The position given is that of the hot spot, not of the image's corner. At x = 0 with
          // xhot 2 the columns land on -2 to 2, so the first two are clipped.
          const int px = c.x - image.xhot + col, py = c.y - image.yhot + r;
          if (px < 0 || py < 0 || px >= kW || py >= kH) continue;
          const uint32_t p = image.argb[r * image.width + col];
          uint8_t* e = &expected[(py * kW + px) * 4];
          const uint32_t a = p >> 24;
          // The picture stores blue first, then green, red and the fourth byte, while the word has
          // alpha in its top byte and blue in its lowest.
          e[0] = reference_over(p & 0xFF, a, e[0]);
          e[1] = reference_over((p >> 8) & 0xFF, a, e[1]);
          e[2] = reference_over((p >> 16) & 0xFF, a, e[2]);
          // The fourth byte is blended like a colour whose source is the alpha itself. Without the
          // alpha flag it must keep its old value.
          if (alpha) e[3] = reference_over(a, a, e[3]);
        }
      }
      kavrix::blend_cursor(image, c.x, c.y, picture.data(), kW * 4, kW, kH, alpha);
      // The whole picture is compared, so pixels outside the cursor must be unchanged too, and a
      // cursor wholly outside must change nothing.
      EXPECT_EQ(picture, expected) << (alpha ? "with alpha" : "opaque picture");
    }
  }
}

TEST(CursorBlend, RowsAreFoundThroughTheStride) {
  kavrix::CursorImage image;
  image.width = image.height = 1;
  image.argb = {0xFFFFFFFF};
  constexpr int kStride = 64;  // a picture of 3 x 3 inside wider rows
  std::vector<uint8_t> picture(kStride * 3, 0);
  kavrix::blend_cursor(image, 2, 2, picture.data(), kStride, 3, 3, false);
  for (size_t i = 0; i < picture.size(); ++i) {
    // Row 2 starts at byte 128 and pixel 2 is 8 bytes further, so only bytes 136 to 138 turn
    // white. Byte 139 is the fourth byte, left alone because alpha is false. Taking rows as 3 * 4
    // = 12 bytes wide would put the pixel at byte 32.
    const bool hit = i >= 2 * kStride + 8 && i < 2 * kStride + 11;
    EXPECT_EQ(picture[i], hit ? 255 : 0) << "byte " << i;
  }
}

}  // namespace
