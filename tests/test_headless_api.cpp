// The exported functions on a machine without an X server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "headless.h"
#include "kavrix.h"
#include "png_decode.h"
#include "still/png_writer.h"
#include "temp_dir.h"

// Takes screenshots and probes through the public calls and compares return codes, report texts,
// error texts and decoded pixels with values worked out here. The screenshot tests build the
// expected picture with pattern_rgba and the expected report with shot_report, then decode the
// file that was written. Report and error texts outlive the call that made them, so several tests
// keep an old pointer or a copy to see what a later call changes. The order matters too: the check
// for an empty last error has to run before any call fails in the process.
KAVRIX_HEADLESS_TESTS();

using kavrix_test::decode_png;
using kavrix_test::read_file;
using kavrix_test::TempDir;

namespace {

// A start value for out parameters that the tests compare by address, so a failing call that
// stores anything at all is noticed.
const char* const kUntouched = "untouched";

// The test pattern of frame 0, as RGBA.
std::vector<uint8_t> pattern_rgba(int w, int h) {
  // Green is the row and blue the column, each wrapping at 256: the pixel at x 300, y 50 is 0, 50,
  // 44, 255.
  std::vector<uint8_t> px;
  px.reserve(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px.insert(px.end(), {0, uint8_t(y), uint8_t(x), 255});
  }
  return px;
}

std::string shot_report(const std::string& path, int w, int h, long long size) {
  // The path goes in as it stands, so a caller whose name needs JSON escapes must pass it already
  // escaped.
  return "{\"ok\":true,\"output\":\"" + path + "\",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + ",\"size_bytes\":" + std::to_string(size) +
         ",\"source\":\"pattern\"}";
}

}  // namespace

TEST(HeadlessFrame, VersionAndLastError) {
  // The project's version: the build defines KAVRIX_VERSION_TEXT from
  // project(VERSION) for the library and the tests alike.
  const char* v = kavrix_version();
  EXPECT_STREQ(v, KAVRIX_VERSION_TEXT);
  // Both are plain pointers, so this compares addresses: repeated calls give the same string, not
  // an equal copy.
  EXPECT_EQ(kavrix_version(), v);
  const char* e = kavrix_last_error();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");  // nothing has failed in this process yet
  EXPECT_EQ(kavrix_last_error(), e);
}

TEST(HeadlessFrame, LastErrorSurvivesSuccessAndIsCut) {
  TempDir dir;
  EXPECT_EQ(kavrix_probe(nullptr), -1);
  EXPECT_STREQ(kavrix_last_error(), "out_json pointer is NULL");
  const char* report = kUntouched;
  ASSERT_EQ(kavrix_probe(&report), 0);
  EXPECT_STREQ(kavrix_last_error(), "out_json pointer is NULL");
  const uint8_t px[4] = {};
  ASSERT_EQ(write_png_rgba(dir.file("x.png").c_str(), 1, 1, px, 0), 0);
  EXPECT_EQ(write_png_rgba(nullptr, 1, 1, px, 0), -1);  // the writers leave it alone
  EXPECT_STREQ(kavrix_last_error(), "out_json pointer is NULL");

  // The name alone is longer than a file system allows, but the missing directory is met first,
  // hence "No such file". Its 900 letters push the message well past the limit.
  const std::string long_path = dir.path() + "/missing/" + std::string(900, 'q') + ".png";
  EXPECT_EQ(kavrix_screenshot(long_path.c_str(), nullptr, nullptr), -4);
  const std::string full =
      "failed to write PNG file '" + long_path + "': rc -2 (No such file or directory)";
  // At most 511 characters are kept, so here the code and the system's reason at the end are lost.
  EXPECT_EQ(std::string(kavrix_last_error()), full.substr(0, 511));
}

TEST(HeadlessProbe, DefaultScreenAndSamePointer) {
  const char* first = kUntouched;
  ASSERT_EQ(kavrix_probe(&first), 0);
  EXPECT_STREQ(first,
               "{\"displays\":[{\"index\":0,\"width\":1920,\"height\":1080,\"refresh_hz\":60}],"
               "\"capture_method\":\"x11\",\"can_audio\":true}");
  const char* second = nullptr;
  ASSERT_EQ(kavrix_probe(&second), 0);
  EXPECT_EQ(first, second);
}

TEST(HeadlessScreenshot, FullScreenIsTheTestPattern) {
  TempDir dir;
  const std::string path = dir.file("a.png");
  const char* report = kUntouched;
  ASSERT_EQ(kavrix_screenshot(path.c_str(), nullptr, &report), 0);
  // Each row is 1920 * 4 bytes plus a filter byte, stored uncompressed. The 698 is 63 bytes of PNG
  // and zlib framing plus 5 for each of the 127 stored blocks that 8295480 bytes need.
  const long long size = (1920 * 4 + 1) * 1080 + 698;
  EXPECT_EQ(std::string(report), shot_report(path, 1920, 1080, size));
  auto d = decode_png(path);
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.width, 1920u);
  EXPECT_EQ(d.rgba, pattern_rgba(1920, 1080));
}

TEST(HeadlessScreenshot, RectangleRules) {
  struct Case {
    const char* options;
    int w, h;
  };
  // A size running past the edge is cut (1920 - 1800 = 120), a negative origin counts as 0 with
  // the size kept, and a missing size reaches to the edge. An origin at or beyond the edge gives
  // 100 on that axis, even where 10 or 5 was asked for. Text that does not parse gives the full
  // screen.
  const Case cases[] = {
      {"{\"region\":{\"x\":100,\"y\":50,\"w\":300,\"h\":200}}", 300, 200},
      {"{\"region\":{\"x\":1800,\"y\":1000,\"w\":300,\"h\":200}}", 120, 80},
      {"{\"region\":{\"x\":-50,\"y\":-50,\"w\":300,\"h\":200}}", 300, 200},
      {"{\"region\":{\"x\":2000,\"y\":0,\"w\":300,\"h\":200}}", 100, 200},
      {"{\"region\":{\"x\":500,\"y\":300}}", 1420, 780},
      {"{\"region\":{\"x\":0,\"y\":1080,\"w\":10,\"h\":10}}", 10, 100},
      {"{\"region\":{\"x\":2147483647,\"y\":2147483647,\"w\":2147483647,\"h\":5}}", 100, 100},
      {"{\"fps\":5,\"gif\":true}", 1920, 1080},  // recording options change nothing
      {"not json", 1920, 1080},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = dir.file("r.png");
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), c.options, &report), 0);
    // Adding 65534 rounds the block count up. For 300 x 200 the rows take 1201 * 200 = 240200
    // bytes, which is 4 blocks, so the file has 240200 + 63 + 20 = 240283.
    const long long size = (c.w * 4LL + 1) * c.h + 63 + 5 * (((c.w * 4LL + 1) * c.h + 65534) / 65535);
    EXPECT_EQ(std::string(report), shot_report(path, c.w, c.h, size));
    auto d = decode_png(path);
    ASSERT_TRUE(d.ok);
    // Headless, every rectangle shows the pattern from its own top left.
    EXPECT_EQ(d.rgba, pattern_rgba(c.w, c.h));
  }
}

TEST(HeadlessScreenshot, FailuresLeaveReportsAndOutParametersAlone) {
  TempDir dir;
  const std::string good = dir.file("good.png");
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(good.c_str(), "{\"region\":{\"w\":20,\"h\":10}}", &report), 0);
  // A copy, since `report` points at text that the library may write again; the loop compares the
  // two after each failure.
  const std::string before = report;

  struct Case {
    const char* path;
    const char* options;
    int rc;
    std::string message;
  };
  const std::string missing = dir.file("nope/a.png");
  // The second case is wrong in both path and display and gets -1, so the path is checked first.
  // The writer's own code, -2 for opening and -3 for writing, appears only in the message; the
  // call returns -4 for both.
  const Case cases[] = {
      {nullptr, nullptr, -1, "output PNG path cannot be empty"},
      {"", "{\"display\":1}", -1, "output PNG path cannot be empty"},
      {good.c_str(), "{\"display\":1}", -2, "display index 1 out of range"},
      {good.c_str(), "{\"display\":-1}", -2, "display index -1 out of range"},
      {missing.c_str(), nullptr, -4,
       "failed to write PNG file '" + missing + "': rc -2 (No such file or directory)"},
      {"/dev/full", nullptr, -4, "failed to write PNG file '/dev/full': rc -3 (No space left on device)"},
      {dir.path().c_str(), nullptr, -4,
       "failed to write PNG file '" + dir.path() + "': rc -2 (Is a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const char* out = kUntouched;
    EXPECT_EQ(kavrix_screenshot(c.path, c.options, &out), c.rc);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(std::string(kavrix_last_error()), c.message);
    EXPECT_EQ(std::string(report), before);
  }
  // A refused screen touches no file.
  EXPECT_EQ(kavrix_screenshot(dir.file("d1.png").c_str(), "{\"display\":1}", nullptr), -2);
  EXPECT_NE(access(dir.file("d1.png").c_str(), F_OK), 0);
}

TEST(HeadlessScreenshot, NullOutJsonStillWritesFileAndReport) {
  TempDir dir;
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir.file("one.png").c_str(), "{\"region\":{\"w\":4,\"h\":4}}",
                              &report),
            0);
  const std::string path = dir.file("two.png");
  ASSERT_EQ(kavrix_screenshot(path.c_str(), "{\"region\":{\"w\":8,\"h\":2}}", nullptr), 0);
  // `report` still comes from the first call, yet it now describes two.png: the second call
  // rewrote the same storage although it was given no out parameter.
  EXPECT_EQ(std::string(report), shot_report(path, 8, 2, (8 * 4 + 1) * 2 + 68));
  EXPECT_TRUE(decode_png(path).ok);
}

TEST(HeadlessScreenshot, PathsInTheReport) {
  TempDir dir;
  struct Case {
    std::string name, escaped;
  };
  const Case cases[] = {
      {"back\\slash.png", "back\\\\slash.png"},
      {"quote\"d.png", "quote\\\"d.png"},
      {"new\nline.png", "new\\nline.png"},
      {"blank name.png", "blank name.png"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), "{\"region\":{\"w\":2,\"h\":2}}", &report), 0);
    // The 2 x 2 picture has 2 rows of 9 bytes, 18 in all, and 68 is the 63 bytes of framing plus
    // one block header.
    EXPECT_EQ(std::string(report), shot_report(dir.path() + "/" + c.escaped, 2, 2, 18 + 68));
    EXPECT_TRUE(decode_png(path).ok) << "written under the unescaped name";
  }
}

TEST(HeadlessScreenshot, VeryLongPathCutsTheReport) {
  TempDir dir;
  // Directories keep each name within NAME_MAX while the path passes 1023.
  std::string path = dir.path();
  // Each round adds 201 characters, so the path ends below 1400, far under the system's limit for
  // a whole path.
  while (path.size() < 1100) {
    path += "/" + std::string(200, 'd');
    mkdir(path.c_str(), 0755);
  }
  path += "/shot.png";
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(path.c_str(), "{\"region\":{\"w\":2,\"h\":2}}", &report), 0);
  // The path alone overflows the report, so the text ends inside it, without the sizes or the
  // closing brace, and is no longer valid JSON. The call still returns 0.
  EXPECT_EQ(std::strlen(report), 1023u);
  EXPECT_EQ(std::string(report).rfind("{\"ok\":true,\"output\":\"", 0), 0u);
}
