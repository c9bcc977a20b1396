/*
 * Checks how JSON text becomes a CaptureOptions, in which a bad value costs only its own key but a
 * bad text costs them all. Cases go through parse(), which fills the struct with junk before the
 * call, so a field the parser skips shows up as a wrong value. Tests of invalid text then hand the
 * result to expect_defaults(), while the others run tables of text and expected fields. Expected
 * values are chosen against the defaults, such as fps 30 and bitrate 8000, so the fallback can be
 * told from a value that was taken.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/capture_options.h"

using kavrix::CaptureOptions;
using kavrix::parse_options;

namespace {

// Passes the length of the string explicitly, so the text needs no terminator and the parser sees
// exactly these bytes. The memset relies on CaptureOptions being plain data; a member with a
// constructor, such as a std::string, would be corrupted by it.
CaptureOptions parse(const std::string& text) {
  CaptureOptions o;
  std::memset(&o, 0x5A, sizeof o);  // every field must be written
  kavrix::parse_options_n(text.data(), text.size(), &o);
  return o;
}

// Uses EXPECT rather than ASSERT, so one bad text reports each field that differs, and the trace
// names the text. A new option needs its default added here, or the invalid-text tests will not
// notice when it is left unset.
void expect_defaults(const CaptureOptions& o, const std::string& why) {
  SCOPED_TRACE(why);
  EXPECT_EQ(o.display_index, 0);
  EXPECT_EQ(o.has_region, 0);
  EXPECT_EQ(o.region_x, 0);
  EXPECT_EQ(o.region_y, 0);
  EXPECT_EQ(o.region_w, 0);
  EXPECT_EQ(o.region_h, 0);
  EXPECT_EQ(o.fps, 30);
  EXPECT_EQ(o.bitrate_kbps, 8000);
  EXPECT_EQ(o.gif, 0);
  EXPECT_EQ(o.audio_mode, kavrix::AUDIO_SILENT);
  EXPECT_EQ(o.audio_source[0], '\0');
  // Compares the whole 16-byte field, so the bytes after "h264" must be zero too. A string
  // comparison would stop at the first zero and miss leftover junk behind it.
  EXPECT_EQ(std::memcmp(o.codec, "h264\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  EXPECT_EQ(o.test_pattern, 0);
  EXPECT_EQ(o.variable_frame_rate, 0);
}

}  // namespace

// The rule is all or nothing: an error anywhere discards keys already read. Many texts put a good
// "fps":10 before the error, so a parser that stored values as it went would give 10 where 30 is
// expected. A few texts, such as "[]", "42" and the array around an object, are valid JSON but
// have no object at the top, which also gives the defaults.
TEST(OptionsInvalidText, GivesDefaultsForEveryKey) {
  const std::vector<std::string> texts = {
      "",
      "{}",
      "[]",
      "[{\"fps\":10}]",
      "42",
      "\"fps\"",
      "null",
      "not json",
      "{\"fps\":10,}",                     // trailing comma
      "{\"fps\":10 /* c */}",              // comment
      "// c\n{\"fps\":10}",                // line comment
      "{'fps':10}",                        // single quotes
      "{\"fps\":10,\"x\":NaN}",            // NaN
      "{\"fps\":10,\"x\":Infinity}",
      "{\"fps\":10,\"x\":-Infinity}",
      "\xEF\xBB\xBF{\"fps\":10}",          // byte-order mark
      "{\"fps\":10} x",                    // garbage after the value
      "{\"fps\":10}{}",                    // a second value
      "{\"fps\":10,\"codec\":\"\xFF\"}",   // invalid UTF-8
      "{\"fps\":10,\"codec\":\"\xC3\"}",   // truncated sequence
      "{\"fps\":10,\"codec\":\"\xED\xA0\x80\"}",  // encoded surrogate
      "{\"fps\":10,\"x\":1e400}",          // real beyond double
      "{\"fps\":10,\"x\":-1e400}",
      "{\"fps\":10",                       // unterminated
      "{\"fps\":010}",                     // leading zero
      "{\"fps\":10,\"x\":\"\\uD800\"}",    // lone surrogate escape
      "{\"fps\":10,\"x\":\"a\tb\"}",       // raw control character in a string
      "{\"fps\":10,\"x\":\"\\udc00\"}",    // lone low surrogate escape
      "{\"fps\":10,\"x\\uDFFF\":1}",        // ... in a key
      "{\"fps\":10,\"x\":\"\\ud800\\u0041\"}",  // high surrogate, then no low one
      "{\"fps\":10,\"x\":\"\\uDC00\\uD800\"}",  // a pair in the wrong order
      "{\"fps\":10,\"x\":2e308}",           // reals that overflow to infinity
      "{\"fps\":10,\"x\":10e308}",
      "{\"fps\":10,\"x\":1e309}",
      "{\"fps\":10,\"x\":-2e308}",
      "{\"fps\":10,\"x\":1.7976931348623159e308}",  // rounds past the largest double
      "{\"fps\":10,\"x\":123456789012345678901234567890e280}",
      "{\"fps\":10,\"x\":[1,2e308]}",       // also inside an array
      "{\"fps\":10,\"x\":[0e400,2e308]}",   // beside a real that needs a second look
      "{\"fps\":10,\"x\":0e400,}",          // ... which does not make the text valid
      "{\"fps\":10,\"x\":[0e400,1.e5]}",
      "{\"fps\":10,\"x\":[0e400,01]}",
      "{\"fps\":10,\"x\":0e400}{}",
      "{\"fps\":10,\"x\":\"\\udc00\",\"y\":0e400}",
      "{\"fps\":10,\"x\":1" + std::string(309, '0') + "}",  // 1e309 written out
      "{\"fps\":10,\"x\":-01}",             // leading zero after the sign
      "{\"fps\":10,\"x\":1.}",              // no digit after the point
      "{\"fps\":10,\"x\":.5}",
      "{\"fps\":10,\"x\":+1}",
      "{\"fps\":10,\"x\":1e}",
      "{\"fps\":10,\"x\":\"\\x41\"}",      // escapes JSON does not have
      "{\"fps\":10,\"x\":\"\\U0041\"}",
      "{\"fps\":10,\"x\":\"\\u00g0\"}",
      "{\"fps\":10}\x0b",                   // white space JSON does not have
      "\x0c{\"fps\":10}",
      "{\"fps\":10,\"x\":True}",
      "{\"fps\":10,\"codec\":\"\xC0\xAF\"}",    // overlong form
      "{\"fps\":10,\"codec\":\"\xF4\x90\x80\x80\"}",  // past U+10FFFF
  };
  for (const auto& t : texts) expect_defaults(parse(t), t);
  // Left uninitialized on purpose of the check: the defaults can only be relied on here if the
  // call writes them for a null text as well.
  CaptureOptions o;
  parse_options(nullptr, &o);
  expect_defaults(o, "null text");
}

// The counterpart of the invalid list, with values close to those rejected there. For example,
// 1.7976931348623158e308 rounds down to the largest double and is accepted, while the same number
// ending in 9 rounds up to infinity and spoils the text.
TEST(OptionsValidText, EdgesOfNumbersAndStringsAreStillJson) {
  // Each text is standard JSON, so "fps" is taken.
  const std::vector<std::string> values = {
      "1e-400",                   // too small for a double: reads as 0
      "-1e-400",
      "0.0e309",
      "-0",
      "-0.0",
      "1E2",
      "1e+2",
      "1e308",
      "1.7976931348623157e308",   // the largest double
      "1.7976931348623158e308",   // rounds down to it
      "1" + std::string(308, '0'),  // 1e308 written out
      "17976931348623157" + std::string(292, '0'),  // the largest double written out
      "0e400",                    // zero, whatever the exponent
      "-0.0e99999999999",
      "0.00001e310",
      "[0e400,{\"a\":\"0e400\"},1e-99999]",
      "18446744073709551616",     // beyond 64 bits: a real
      "-9223372036854775809",
      "\"\\uD83D\\uDE00\"",       // a surrogate pair
      "\"\xF0\x9F\x98\x80\"",
      "\"\\u0000\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"\xEF\xBF\xBF\"",           // U+FFFF
      "[]",
      "{\"\\u0000\":{}}",
  };
  for (const std::string& v : values) {
    // The value under test comes before "fps", so 12 is found only if the parser accepts the value
    // and also finds where it ends. A rejected text would give 30.
    const std::string text = "{\"x\":" + v + ",\"fps\":12}";
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text).fps, 12);
  }
  EXPECT_EQ(parse("{\"display\":-0}").display_index, 0);  // -0 is the integer 0
  // Zero is below the smallest accepted rate of 1, so the default stays.
  EXPECT_EQ(parse("{\"fps\":-0}").fps, 30);
}

// Guards against recursion per nesting level and against limits on blank space. The nested texts
// have an array at the top, so they give the defaults whether the parser refuses the depth or
// reads them to the end; what matters is that the call returns.
TEST(OptionsInvalidText, HostileSizesAreHandled) {
  // A million "[" must not exhaust the stack; 1 MB of blanks around a value
  // is still a valid text.
  expect_defaults(parse(std::string(1000000, '[')), "deep nesting");
  expect_defaults(parse(std::string(500000, '[') + std::string(500000, ']')), "deep, closed");
  const std::string blanks(1 << 20, ' ');
  // Blanks on both sides show that leading space is skipped and that trailing space does not count
  // as garbage after the value.
  EXPECT_EQ(parse(blanks + "{\"fps\":12}" + blanks).fps, 12);
  expect_defaults(parse(blanks), "only white space");
  std::string huge = "{\"fps\":1" + std::string(100000, '0') + "}";
  expect_defaults(parse(huge), "very long integer is a real (or too big)");
}

TEST(OptionsText, LengthIsExplicitAndEndsAtZero) {
  const char text[] = "{\"fps\":12}{\"fps\":13}";
  CaptureOptions o;
  // The first object, {"fps":12}, is exactly 10 bytes long. Reading past the given length would
  // meet a second value, which makes a text invalid and would give 30.
  kavrix::parse_options_n(text, 10, &o);  // only the first object
  EXPECT_EQ(o.fps, 12);
  const char with_zero[] = "{\"fps\":14}\0garbage";
  // The length covers the zero and the word behind it, leaving out only the literal's own
  // terminator. Getting 14 shows that the text ends at the first zero byte even when the length
  // reaches further; otherwise the garbage would make it invalid.
  kavrix::parse_options_n(with_zero, sizeof with_zero - 1, &o);
  EXPECT_EQ(o.fps, 14);
}

// Each row states all three numbers, so a case for one key also checks that the other two keep
// their defaults.
struct IntCase {
  const char* text;
  int32_t fps, bitrate, display;
};

// An integer is first cut to its low 32 bits, read as signed, and only then checked against its
// range. So 4294967320 becomes 24 and is a valid fps, while 2147483648 becomes negative and the
// bitrate falls back to 8000. The accepted ranges are 1 to 120 for fps and above 100 for the
// bitrate; display has no such check and keeps -1. Reals are refused even when whole, as 24.0 and
// 3e1 show.
TEST(OptionsNumbers, RangesAndLow32Bits) {
  const IntCase cases[] = {
      {"{\"fps\":120}", 120, 8000, 0},
      {"{\"fps\":1}", 1, 8000, 0},
      {"{\"fps\":121}", 30, 8000, 0},
      {"{\"fps\":0}", 30, 8000, 0},
      {"{\"fps\":-30}", 30, 8000, 0},
      {"{\"fps\":24.0}", 30, 8000, 0},
      {"{\"fps\":3e1}", 30, 8000, 0},
      {"{\"fps\":\"24\"}", 30, 8000, 0},
      {"{\"fps\":true}", 30, 8000, 0},
      {"{\"fps\":4294967320}", 24, 8000, 0},  // 2^32 + 24
      {"{\"fps\":18446744073709551615}", 30, 8000, 0},  // uint64 max: low bits -1
      {"{\"fps\":18446744073709551616}", 30, 8000, 0},  // beyond uint64: a real
      {"{\"bitrate_kbps\":100}", 30, 8000, 0},
      {"{\"bitrate_kbps\":101}", 30, 101, 0},
      {"{\"bitrate_kbps\":2147483648}", 30, 8000, 0},
      {"{\"bitrate_kbps\":2147483647}", 30, 2147483647, 0},
      {"{\"bitrate_kbps\":-8000}", 30, 8000, 0},
      {"{\"display\":-1}", 30, 8000, -1},
      {"{\"display\":4294967297}", 30, 8000, 1},  // 2^32 + 1
      {"{\"display\":\"1\"}", 30, 8000, 0},
      {"{\"display\":1.5}", 30, 8000, 0},
      {"{\"display\":null}", 30, 8000, 0},
      {"{\"display\":9223372036854775807}", 30, 8000, -1},
      {"{\"display\":-9223372036854775808}", 30, 8000, 0},
      {"{\"display\":2, \"fps\" : 60 , \"bitrate_kbps\":4000}", 60, 4000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOptions o = parse(c.text);
    EXPECT_EQ(o.fps, c.fps);
    EXPECT_EQ(o.bitrate_kbps, c.bitrate);
    EXPECT_EQ(o.display_index, c.display);
  }
}

// The audio column holds plain numbers, which pins the numeric values of the modes; the next test
// uses their names. Changing the order of the enumerators would fail here and not there.
TEST(OptionsFlags, GifAudioCodec) {
  struct Case {
    const char* text;
    int32_t gif, audio;
    const char* codec;  // compared over all 16 bytes
  };
  // A codec name longer than 15 bytes is cut, not refused, which keeps the last of the 16 bytes
  // zero: 20 letters become "abcdefghijklmno". A name that is empty, or starts with an escaped
  // zero, counts as absent and gives "h264".
  const Case cases[] = {
      {"{\"gif\":true}", 1, 0, "h264"},
      {"{\"gif\":false}", 0, 0, "h264"},
      {"{\"gif\":1}", 0, 0, "h264"},
      {"{\"gif\":\"true\"}", 0, 0, "h264"},
      {"{\"gif\":null}", 0, 0, "h264"},
      {"{\"audio\":\"mic\"}", 0, 1, "h264"},
      {"{\"audio\":\"system\"}", 0, 2, "h264"},
      {"{\"audio\":\"both\"}", 0, 3, "h264"},
      {"{\"audio\":\"MIC\"}", 0, 5, "h264"},  // a source's name
      {"{\"audio\":\"\"}", 0, 0, "h264"},
      {"{\"audio\":\"speaker\"}", 0, 5, "h264"},
      {"{\"audio\":2}", 0, 0, "h264"},
      {"{\"audio\":\"mic\\u0000x\"}", 0, 1, "h264"},  // compared as zero-terminated text
      {"{\"codec\":\"vp9\"}", 0, 0, "vp9"},
      {"{\"codec\":\"\"}", 0, 0, "h264"},
      {"{\"codec\":7}", 0, 0, "h264"},
      {"{\"codec\":\"abcdefghijklmnopqrst\"}", 0, 0, "abcdefghijklmno"},
      {"{\"codec\":\"ab\\u0000cd\"}", 0, 0, "ab"},
      {"{\"codec\":\"\\u0000cd\"}", 0, 0, "h264"},
      {"{\"codec\":\"h\\u00e9\"}", 0, 0, "h\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOptions o = parse(c.text);
    EXPECT_EQ(o.gif, c.gif);
    EXPECT_EQ(o.audio_mode, c.audio);
    // strncpy copies at most 15 bytes and fills the rest of them with zeros, and the initializer
    // covers the 16th. The expected field is thus fully defined for the memcmp.
    char expected[16] = {};
    std::strncpy(expected, c.codec, 15);
    // The message takes a fixed 15 bytes, so printing a failure does not depend on the field being
    // terminated.
    EXPECT_EQ(std::memcmp(o.codec, expected, 16), 0) << std::string(o.codec, 15);
  }
}

// A string that is not one of the known mode words becomes a source name, stored with AUDIO_NAMED.
// The source stays empty for the other modes, so it has meaning only together with that one.
TEST(OptionsFlags, AudioModesAndSourceNames) {
  // The limit is 255 bytes. One byte more gives AUDIO_SILENT with no source, unlike codec, which
  // is cut: a shortened source name would no longer be the name that was asked for.
  const std::string long_name(255, 'a');
  const std::string too_long(256, 'a');
  struct Case {
    // Owns its text because two rows are joined at run time; a const char* would point into a
    // temporary that is already gone when the loop runs.
    std::string text;
    int32_t mode;
    std::string source;
  };
  const Case cases[] = {
      {"{}", kavrix::AUDIO_SILENT, ""},
      {"{\"audio\":\"silent\"}", kavrix::AUDIO_SILENT, ""},
      {"{\"audio\":\"none\"}", kavrix::AUDIO_NONE, ""},
      {"{\"audio\":\"system\"}", kavrix::AUDIO_SYSTEM, ""},
      {"{\"audio\":\"mic\"}", kavrix::AUDIO_MIC, ""},
      {"{\"audio\":\"both\"}", kavrix::AUDIO_BOTH, ""},
      {"{\"audio\":\"alsa_input.pci-0000_00_1f.3.analog-stereo\"}", kavrix::AUDIO_NAMED,
       "alsa_input.pci-0000_00_1f.3.analog-stereo"},
      {"{\"audio\":\"sink.monitor\"}", kavrix::AUDIO_NAMED, "sink.monitor"},
      {"{\"audio\":\"ab\\u0000cd\"}", kavrix::AUDIO_NAMED, "ab"},
      {"{\"audio\":\"\\u0000cd\"}", kavrix::AUDIO_SILENT, ""},
      {"{\"audio\":\"" + long_name + "\"}", kavrix::AUDIO_NAMED, long_name},
      {"{\"audio\":\"" + too_long + "\"}", kavrix::AUDIO_SILENT, ""},
      {"{\"audio\":null}", kavrix::AUDIO_SILENT, ""},
      {"{\"audio\":true}", kavrix::AUDIO_SILENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOptions o = parse(c.text.c_str());
    EXPECT_EQ(o.audio_mode, c.mode);
    // Reads up to the first zero, so this also needs the stored name to be terminated, including
    // the one of 255 bytes.
    EXPECT_EQ(std::string(o.audio_source), c.source);
  }
}

// has_region is 1 only when width and height are both positive, but the members are stored either
// way. A width of -640 is therefore kept with has_region 0, and callers must test the flag before
// using the numbers. An unusable x or y does not clear the flag: the text "10" for x leaves 0 and
// the region stays valid.
TEST(OptionsRegion, MembersAndHasRegion) {
  struct Case {
    const char* text;
    int32_t has, x, y, w, h;
  };
  // The low 32 bits count here too, so a width of 4294967306 reads as 10. The first of two equal
  // members wins, and members are looked up only directly inside the top-level "region".
  const Case cases[] = {
      {"{\"region\":{\"w\":640,\"h\":480}}", 1, 0, 0, 640, 480},
      {"{\"region\":{\"x\":10,\"y\":20,\"w\":0,\"h\":100}}", 0, 10, 20, 0, 100},
      {"{\"region\":{\"x\":-5,\"y\":-6,\"w\":7,\"h\":8}}", 1, -5, -6, 7, 8},
      {"{\"region\":{\"w\":640.5,\"h\":480}}", 0, 0, 0, 0, 480},
      {"{\"region\":{\"w\":-640,\"h\":480}}", 0, 0, 0, -640, 480},
      {"{\"region\":{\"x\":\"10\",\"w\":10,\"h\":10}}", 1, 0, 0, 10, 10},
      {"{\"region\":{\"w\":4294967306,\"h\":10}}", 1, 0, 0, 10, 10},
      {"{\"region\":{\"x\":500,\"y\":300}}", 0, 500, 300, 0, 0},
      {"{\"region\":[1,2,3,4]}", 0, 0, 0, 0, 0},
      {"{\"region\":5}", 0, 0, 0, 0, 0},
      {"{\"region\":{}}", 0, 0, 0, 0, 0},
      {"{\"x\":10,\"w\":10,\"h\":10}", 0, 0, 0, 0, 0},  // not inside "region"
      {"{\"region\":{\"region\":{\"w\":1,\"h\":1}}}", 0, 0, 0, 0, 0},
      {"{\"region\":{\"w\":5,\"w\":6,\"h\":7}}", 1, 0, 0, 5, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOptions o = parse(c.text);
    EXPECT_EQ(o.has_region, c.has);
    EXPECT_EQ(o.region_x, c.x);
    EXPECT_EQ(o.region_y, c.y);
    EXPECT_EQ(o.region_w, c.w);
    EXPECT_EQ(o.region_h, c.h);
  }
}

TEST(OptionsKeys, ExactMatchAndFirstWins) {
  struct Case {
    const char* text;
    int32_t fps, display;
  };
  const Case cases[] = {
      {"{\"fps\":10,\"fps\":20}", 10, 0},
      {"{\"fps\":\"x\",\"fps\":20}", 30, 0},  // the first decides even when unusable
      {"{\"FPS\":10}", 30, 0},
      {"{\"fps \":10}", 30, 0},
      {"{\"Display\":2}", 30, 0},
      {"{\"f\\u0070s\":10}", 10, 0},     // escapes count after unescaping
      {"{\"fps\\u0000\":10}", 30, 0},    // same bytes up to zero, but longer
      {"{\"\\u0066ps\":11,\"fps\":12}", 11, 0},
      {"{\"other\":{\"fps\":10},\"display\":3}", 30, 3},
      {"{\"list\":[{\"display\":9}],\"fps\":15}", 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOptions o = parse(c.text);
    EXPECT_EQ(o.fps, c.fps);
    EXPECT_EQ(o.display_index, c.display);
  }
}

// The expected values all differ from the defaults, so a key lost because of its neighbours shows
// up. The unknown "extra" with a nested value must be skipped without harm to the rest.
TEST(OptionsKeys, EveryKeyTogether) {
  CaptureOptions o = parse(
      "{\"display\":1,\"fps\":60,\"bitrate_kbps\":2500,\"gif\":true,\"codec\":\"mpeg4\","
      "\"audio\":\"both\",\"region\":{\"x\":1,\"y\":2,\"w\":3,\"h\":4},\"extra\":[1,{}]}");
  EXPECT_EQ(o.display_index, 1);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.bitrate_kbps, 2500);
  EXPECT_EQ(o.gif, 1);
  EXPECT_STREQ(o.codec, "mpeg4");
  EXPECT_EQ(o.audio_mode, kavrix::AUDIO_BOTH);
  EXPECT_EQ(o.has_region, 1);
  EXPECT_EQ(o.region_x, 1);
  EXPECT_EQ(o.region_h, 4);
}

// The value is compared over its full length, so "variable" followed by an escaped zero and x is
// refused. This is stricter than audio, where the same ending on "mic" still selects the
// microphone mode.
TEST(OptionsKeys, FrameRateModeVariableOnlyForItsExactName) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"{\"frame_rate_mode\":\"variable\"}", 1},
      {"{\"frame_rate_mode\":\"constant\"}", 0},
      {"{\"frame_rate_mode\":\"Variable\"}", 0},
      {"{\"frame_rate_mode\":\"variable \"}", 0},
      {"{\"frame_rate_mode\":\"var\"}", 0},
      {"{\"frame_rate_mode\":\"\"}", 0},
      {"{\"frame_rate_mode\":\"variable\\u0000x\"}", 0},
      {"{\"frame_rate_mode\":true}", 0},
      {"{\"frame_rate_mode\":1}", 0},
      {"{\"frame_rate_mode\":null}", 0},
      {"{\"frame_rate_mode\":[\"variable\"]}", 0},
      {"{\"frame_rate_mode\":\"variable\",\"frame_rate_mode\":\"constant\"}", 1},
      {"{\"region\":{\"frame_rate_mode\":\"variable\"}}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).variable_frame_rate, c.want);
  }
  // The other keys read as without it.
  CaptureOptions o = parse("{\"fps\":12,\"frame_rate_mode\":\"variable\",\"gif\":true}");
  // The mode sits between these two keys in the text, so both sides of it are checked.
  EXPECT_EQ(o.fps, 12);
  EXPECT_EQ(o.gif, 1);
}

// Numbers, strings and null leave the pattern off, as they do for gif. With the key given twice,
// the first value stands, so true followed by false gives 1.
TEST(OptionsKeys, TestPatternOnlyForTheLiteralTrue) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"{\"test_pattern\":true}", 1},
      {"{\"test_pattern\":true,\"test_pattern\":false}", 1},
      {"{\"test_pattern\":false}", 0},
      {"{\"test_pattern\":1}", 0},
      {"{\"test_pattern\":\"true\"}", 0},
      {"{\"test_pattern\":null}", 0},
      {"{\"Test_pattern\":true}", 0},
      {"{\"region\":{\"test_pattern\":true}}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).test_pattern, c.want);
  }
  // Here the flag is neither first nor last, and the keys around it must still be read.
  CaptureOptions o = parse("{\"fps\":12,\"test_pattern\":true,\"display\":1}");
  EXPECT_EQ(o.fps, 12);
  EXPECT_EQ(o.display_index, 1);
}
