// The report routines on their own: paths that are not UTF-8, numbers in a
// host locale with a decimal comma, the digits "%.2f" gives.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "common/json_escape.h"
#include "common/reports.h"

namespace {

// Without this flag rapidjson passes string bytes through unchecked, so broken UTF-8 would parse
// and the tests could not tell it from good text.
constexpr unsigned kStrict = rapidjson::kParseValidateEncodingFlag;

std::string escape(const std::string& path) {
  char out[kavrix::kEscapedPathSize];
  // The filler keeps stray zeros from standing in for the terminator: if the routine wrote none,
  // the returned string would run on into the Zs.
  std::memset(out, 'Z', sizeof out);
  kavrix::json_escape_path(path.c_str(), out);
  return out;
}

// The JSON string's value as a strict parser reads it; false when the text is
// no JSON string or no UTF-8.
bool parse_string(const std::string& escaped, std::string* value) {
  // The quotes are added here because the escaped text is the inside of a string. A bare quote in
  // it would close the string early and leave trailing text, which is a parse error.
  const std::string json = "\"" + escaped + "\"";
  rapidjson::Document doc;
  doc.Parse<kStrict>(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsString()) return false;
  value->assign(doc.GetString(), doc.GetStringLength());
  return true;
}

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD as a parser gives it back

}  // namespace

TEST(JsonEscapeUtf8, BytesThatAreNoUtf8BecomeReplacements) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  const Case cases[] = {
      {"two-byte character", "caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {"three-byte character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lowest two-byte form", "\xC2\x80", "\xC2\x80"},
      {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"noncharacter U+FFFF is still UTF-8", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"0xFF", "/tmp/\xFF.png", "/tmp/\\ufffd.png"},
      {"stray continuation byte", "a\x80z", "a\\ufffdz"},
      {"two stray continuation bytes", "\x80\xBF", "\\ufffd\\ufffd"},
      {"overlong slash, C0", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"overlong NUL, C1", "\xC1\x80", "\\ufffd\\ufffd"},
      {"overlong three-byte form", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"encoded high surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"encoded low surrogate", "\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 lead byte", "\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"truncated three-byte character before ASCII", "\xE2\x82z", "\\ufffdz"},
      {"truncated four-byte character at the end", "x\xF0\x9F\x98", "x\\ufffd"},
      {"lead byte at the end", "x\xC3", "x\\ufffd"},
      {"truncated, then a whole character", "\xE2\x82\xC3\xA9", "\\ufffd\xC3\xA9"},
      {"quote, backslash, newline beside broken bytes", "\"\xFF\\\n", "\\\"\\ufffd\\\\\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = escape(c.in);
    EXPECT_EQ(out, c.out);
    std::string value;
    EXPECT_TRUE(parse_string(out, &value)) << "a strict JSON parser takes it";
  }
}

TEST(JsonEscapeUtf8, CutNeverSplitsACharacterOrAReplacement) {
  // The limit is 1023 bytes of text plus the terminator, and these prefixes put each piece on both
  // sides of it. After 1021 letters a two-byte character ends at 1023 and stays; a three-byte one
  // would end at 1024 and is left out whole.
  for (size_t prefix = 1014; prefix <= 1022; ++prefix) {
    for (const std::string tail : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"}) {
      SCOPED_TRACE(std::to_string(prefix) + " + " + std::to_string(tail.size()) + " bytes");
      const std::string path = std::string(prefix, 'a') + tail + "bbbb";
      const std::string out = escape(path);
      EXPECT_LE(out.size(), 1023u);
      std::string value;
      ASSERT_TRUE(parse_string(out, &value)) << "cut inside a character";
      // The whole piece when it fits (begun below 1022 bytes, ending by
      // 1023), else nothing of it and nothing after it.
      const std::string piece = tail == "\xFF" ? kFffd : tail;
      const size_t escaped = tail == "\xFF" ? 6 : tail.size();
      std::string expected(prefix, 'a');
      if (prefix < 1022 && prefix + escaped <= 1023) {
        expected += piece;
        // A plain letter is written while fewer than 1022 bytes are out. With 1014 letters and a
        // replacement, six bytes long when escaped, the length is 1020, so two of the four b
        // follow; after a piece ending at 1022 or 1023 none do.
        for (size_t len = prefix + escaped, b = 0; len < 1022 && b < 4; ++len, ++b) expected += 'b';
      }
      EXPECT_EQ(value, expected);
    }
  }
}

// Paths built from pieces whose reading is known: what a strict parser reads
// back from the escaped text is exactly the decoding with replacements.
TEST(JsonEscapeUtf8, RandomPathsReadBackAsTheirDecoding) {
  struct Piece {
    std::string bytes, decoded;
    bool needs_ascii_after;  // a cut-short sequence must not meet a continuation byte
  };
  // Pieces average about 6.5 bytes once escaped, so even 60 of them come to roughly 390, far from
  // the 1023 where text is cut. Much longer runs would reach the cut and the comparison below
  // would stop holding.
  const Piece pieces[] = {
      {"a", "a", false},
      {"/", "/", false},
      {".png", ".png", false},
      {"\\", "\\", false},
      {"\"", "\"", false},
      {"\n", "\n", false},
      {"\x01", "\x01", false},
      {"\x7F", "\x7F", false},
      {"\xC3\xA9", "\xC3\xA9", false},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", false},
      {"\xFF", kFffd, false},
      {"\xFE", kFffd, false},
      {"\x80", kFffd, false},
      {"\xC0\xAF", kFffd + kFffd, false},
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd, false},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd, false},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, false},
      {"\xE2\x82", kFffd, true},
      {"\xF0\x9F\x98", kFffd, true},
      {"\xC3", kFffd, true},
  };
  std::mt19937 rng(20261223);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 60);
  for (int round = 0; round < 5000; ++round) {
    std::string path, decoded;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      const Piece& p = pieces[pick(rng)];
      path += p.bytes;
      decoded += p.decoded;
      // Without the underscore, E2 82 followed by the piece 80 would form the valid character E2
      // 82 80, one character where the expectation has two replacements.
      if (p.needs_ascii_after) {
        path += "_";
        decoded += "_";
      }
    }
    std::string value;
    ASSERT_TRUE(parse_string(escape(path), &value)) << "round " << round;
    ASSERT_EQ(value, decoded) << "round " << round;
  }
}

TEST(JsonEscapeUtf8, RandomBytesAlwaysGiveStrictJson) {
  std::mt19937 rng(7);
  // Zero is left out because it would end the C string early and shorten the path.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 1400);
  for (int round = 0; round < 3000; ++round) {
    std::string path(static_cast<size_t>(length(rng)), '\0');
    for (char& c : path) c = static_cast<char>(byte(rng));
    const std::string out = escape(path);
    ASSERT_LE(out.size(), 1023u);
    std::string value;
    ASSERT_TRUE(parse_string(out, &value)) << "round " << round;
  }
}

// "%.2f" of the C locale, to compare with.
std::string printf_fixed2(double v) {
  // The largest double prints 309 digits before the point, which with sign, two decimals and
  // terminator stays under 400. The point itself depends on the C locale being in force, so the
  // comma test compares with literals instead.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string fixed2(double v) {
  char buf[kavrix::kFixed2Size];
  kavrix::format_fixed2(v, buf);
  return buf;
}

TEST(ReportNumbers, TwoDecimalsAsPrintfGivesThem) {
  // Halves that binary fractions hold exactly round to even, as printf
  // does; others by their exact binary value (2.675 is below 2.675).
  const double values[] = {0.0,    -0.0,  0.005, 0.015, 0.125,  0.375,  1.005,   2.675,
                           1.0 / 3, 2.5,  99.995, 1e-9,  123456.785, 1048575.0 / 1048576.0,
                           4503599627370497.0, 1e21, 1.7976931348623157e308, -3.14159};
  // 0.125 gives 0.12 and 0.375 gives 0.38, both exact halves. 1048575/1048576 must carry through
  // its nines to 1.00, -0.0 keeps its sign, and 1e21 is beyond a 64-bit integer, so scaling by 100
  // into one would not do.
  for (double v : values) EXPECT_EQ(fixed2(v), printf_fixed2(v)) << v;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> seconds(0.0, 100000.0);
  for (int i = 0; i < 20000; ++i) {
    // Rounding to thousandths makes about one value in ten end in 5 in the third decimal, where
    // the exact binary value decides: 1.005 is stored slightly low and gives 1.00.
    const double v = std::round(seconds(rng) * 1000.0) / 1000.0;  // millisecond clock values
    ASSERT_EQ(fixed2(v), printf_fixed2(v)) << v;
    // A byte count below 2^42 divided by 2^20 is exact in a double, so true halves can turn up and
    // must go to the even digit.
    const double mb = static_cast<double>(rng() % (int64_t{1} << 42)) / 1048576.0;
    ASSERT_EQ(fixed2(mb), printf_fixed2(mb)) << mb;
  }
}

TEST(ReportNumbers, ReportsIgnoreTheHostsDecimalComma) {
  KAVRIX_IN_COMMA_LOCALE(locale);
  // If printf still wrote a point here, the comparisons below could pass without proving anything,
  // so the test stops.
  char check[32];
  std::snprintf(check, sizeof check, "%.2f", 1.25);
  ASSERT_STREQ(check, "1,25") << "the locale is in force for printf";

  char out[kavrix::kReportSize];
  // 1310720 / 1048576 is 1.25. The null error, the false flag and the -1 each leave their key out,
  // and the frame count appears without digit grouping.
  kavrix::format_status_report(out, sizeof out, 1.18, 1310720, 3, nullptr, false, -1, 1234567);
  EXPECT_STREQ(out,
               "{\"progress_percent\":0,\"elapsed_s\":1.18,\"size_mb\":1.25,"
               "\"dropped_frames\":3,\"frames\":1234567}");
  kavrix::format_stop_report(out, sizeof out, "/tmp/a.mp4", 1310720, 1.17, 35, 0, false,
                             nullptr);
  EXPECT_STREQ(out,
               "{\"output\":\"/tmp/a.mp4\",\"size_mb\":1.25,\"duration_s\":1.17,\"frames\":35,"
               "\"dropped_frames\":0,\"source\":\"pattern\"}");
  kavrix::format_screenshot_report(out, sizeof out, "/tmp/a.png", 1920, 1080, 1234567890123,
                                   true);
  EXPECT_STREQ(out,
               "{\"ok\":true,\"output\":\"/tmp/a.png\",\"width\":1920,\"height\":1080,"
               "\"size_bytes\":1234567890123,\"source\":\"x11\"}");
  kavrix::format_probe_report(out, sizeof out, 1920, 1080, 60);
  EXPECT_STREQ(out,
               "{\"displays\":[{\"index\":0,\"width\":1920,\"height\":1080,\"refresh_hz\":60}],"
               "\"capture_method\":\"x11\",\"can_audio\":true}");
  EXPECT_EQ(fixed2(2.675), "2.67");
  EXPECT_EQ(fixed2(-1234.5), "-1234.50");
}

TEST(ReportText, ErrorIsEscapedAndLast) {
  char out[kavrix::kReportSize];
  kavrix::format_status_report(out, sizeof out, 0.5, 0, 0, "open \"x\" failed: -2\n");
  EXPECT_STREQ(out,
               "{\"progress_percent\":0,\"elapsed_s\":0.50,\"size_mb\":0.00,\"dropped_frames\":0,"
               "\"error\":\"open \\\"x\\\" failed: -2\\n\"}");
  // The frame count alone comes after the error, as the status report's last key.
  kavrix::format_status_report(out, sizeof out, 0.5, 0, 0, "e", true, 2097152, 0);
  // A frame count of 0 is printed when given, while the first call, which passes none, has no such
  // key. The replay size is 2097152 / 1048576 = 2.00.
  EXPECT_STREQ(out,
               "{\"progress_percent\":0,\"elapsed_s\":0.50,\"size_mb\":0.00,\"paused\":true,"
               "\"replay_mb\":2.00,\"dropped_frames\":0,\"error\":\"e\",\"frames\":0}");
  kavrix::format_status_report(out, sizeof out, 0.5, 0, 0, "");
  EXPECT_EQ(std::strstr(out, "error"), nullptr) << "an empty text is no failure";
  kavrix::format_stop_report(out, sizeof out, "/a\xFF.mkv", 0, 0.0, 0, 0, false,
                             "avio_open2 failed: -2");
  EXPECT_STREQ(out,
               "{\"output\":\"/a\\ufffd.mkv\",\"size_mb\":0.00,\"duration_s\":0.00,\"frames\":0,"
               "\"dropped_frames\":0,\"source\":\"pattern\",\"error\":\"avio_open2 failed: -2\"}");
}

// How many pictures of a recording from the X server are the pattern: only
// where there are some, and only beside "x11" (a "pattern" recording is all
// pattern), before the error.
TEST(ReportText, PatternFramesOfAScreenRecordingComeBeforeTheError) {
  struct Case {
    bool from_screen;
    int64_t pattern_frames;
    const char* error;
    const char* tail;
  };
  // The last row passes 35 pattern frames yet expects no key, because that recording did not come
  // from the screen.
  const Case cases[] = {
      {true, 12, nullptr, "\"source\":\"x11\",\"pattern_frames\":12}"},
      {true, 12, "e", "\"source\":\"x11\",\"pattern_frames\":12,\"error\":\"e\"}"},
      {true, 0, nullptr, "\"source\":\"x11\"}"},
      {false, 35, nullptr, "\"source\":\"pattern\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    char out[kavrix::kReportSize];
    kavrix::format_stop_report(out, sizeof out, "/a.mp4", 0, 1.17, 35, 0, c.from_screen, c.error,
                               nullptr, 0, 0, c.pattern_frames);
    const std::string text = out;
    const std::string tail = c.tail;
    // The sizes are unsigned, so a report shorter than the tail would wrap the subtraction below
    // and make substr throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  }
}

TEST(ReportText, LongReportsAreCutLikeSnprintf) {
  // A path that fills the escaped buffer pushes the report past 1023 bytes.
  const std::string path(1500, 'p');
  // The path is escaped to 1022 letters and the text before it takes 11 characters, which is 1033
  // before the remaining keys are added.
  char out[kavrix::kReportSize];
  std::memset(out, 'Z', sizeof out);
  kavrix::format_stop_report(out, sizeof out, path.c_str(), 0, 0.0, 0, 0, true, "e");
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_EQ(std::string(out, 12), "{\"output\":\"p");
  char tiny[8];
  kavrix::format_probe_report(tiny, sizeof tiny, 1, 2, 3);
  EXPECT_STREQ(tiny, "{\"displ");
}
