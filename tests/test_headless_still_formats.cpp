// Screenshots in the other formats through the exported call, on the test
// pattern: JPEG for .jpg and .jpeg names in any case, compressed PNG at each
// level, the same report, and the uncompressed PNG when the keys are absent.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/jpeg_decode.h"
#include "support/png_decode.h"
#include "support/temp_dir.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::read_file;
using kavrix_test::TempDir;

constexpr const char* kRegion = R"("region":{"x":0,"y":0,"w":200,"h":150})";

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string options(const std::string& more) {
  return "{" + std::string(kRegion) + (more.empty() ? "" : "," + more) + "}";
}

std::string shot(const std::string& path, const std::string& options_json) {
  const char* report = nullptr;
  EXPECT_EQ(kavrix_screenshot(path.c_str(), options_json.c_str(), &report), 0)
      << kavrix_last_error();
  return report ? report : "";
}

std::string expected_report(const std::string& path) {
  return "{\"ok\":true,\"output\":\"" + path + "\",\"width\":200,\"height\":150,\"size_bytes\":" +
         std::to_string(file_size(path)) + ",\"source\":\"pattern\"}";
}

TEST(HeadlessStillFormats, JpegNamesGiveJpegFilesOfThePatternWithTheSameReport) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpeg", "C.JPG", "d.JpEg"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    const std::string report = shot(path, options(R"("png_level":9)"));
    EXPECT_EQ(report, expected_report(path));
    const kavrix_test::DecodedJpeg jpeg = kavrix_test::decode_jpeg(path);
    ASSERT_TRUE(jpeg.ok) << jpeg.error;
    EXPECT_EQ(jpeg.width, 200u);
    EXPECT_EQ(jpeg.height, 150u);
    // The pattern of frame 0: red 0, green the row, blue the column.
    const kavrix_test::JpegError e =
        kavrix_test::jpeg_error(jpeg, [](int x, int y, uint8_t* rgb) {
          rgb[0] = 0;
          rgb[1] = static_cast<uint8_t>(y);
          rgb[2] = static_cast<uint8_t>(x);
        });
    EXPECT_LT(e.mean, 1.5) << "max " << e.max;
    EXPECT_LT(e.max, 16);
  }
}

TEST(HeadlessStillFormats, QualityChangesTheJpegAndNinetyIsTheDefault) {
  TempDir dir;
  const std::string by_default = dir.file("default.jpg");
  shot(by_default, options(""));
  const std::string ninety = dir.file("ninety.jpg");
  shot(ninety, options(R"("quality":90)"));
  EXPECT_EQ(read_file(by_default), read_file(ninety));
  const std::string low = dir.file("low.jpg");
  shot(low, options(R"("quality":20)"));
  const std::string best = dir.file("best.jpg");
  shot(best, options(R"("quality":100)"));
  EXPECT_LT(file_size(low), file_size(ninety));
  EXPECT_LT(file_size(ninety), file_size(best));
  const std::string ignored = dir.file("ignored.jpg");
  shot(ignored, options(R"("quality":101)"));
  EXPECT_EQ(read_file(ignored), read_file(ninety));
}

TEST(HeadlessStillFormats, PngLevelsCompressThePatternWithoutChangingAPixel) {
  TempDir dir;
  const std::string stored = dir.file("stored.png");
  const std::string stored_report = shot(stored, options(""));
  EXPECT_EQ(stored_report, expected_report(stored));
  const std::vector<uint8_t> stored_bytes = read_file(stored);
  const kavrix_test::DecodedPng want = kavrix_test::decode_png(stored);
  ASSERT_TRUE(want.ok) << want.error;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string path = dir.file("l" + std::to_string(level) + ".png");
    const std::string report = shot(path, options("\"png_level\":" + std::to_string(level)));
    EXPECT_EQ(report, expected_report(path));
    const kavrix_test::DecodedPng got = kavrix_test::decode_png(path);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.width, 200u);
    EXPECT_EQ(got.height, 150u);
    EXPECT_TRUE(got.rgba == want.rgba) << "pixels differ from the stored file's";
    if (level == 0) {
      EXPECT_EQ(read_file(path), stored_bytes);
    } else {
      EXPECT_LT(file_size(path) * 10, file_size(stored));
    }
  }
  // A quality and a level out of range leave the stored encoder.
  const std::string other = dir.file("other.png");
  shot(other, options(R"("quality":30,"png_level":10)"));
  EXPECT_EQ(read_file(other), stored_bytes);
}

TEST(HeadlessStillFormats, AFileThatCannotBeWrittenFailsWithItsFormatInTheMessage) {
  // Stored and compressed PNG, and JPEG, each written in its own way; the
  // code is the same for all, the message names the format.
  const struct {
    const char* name;
    const char* more;
    const char* format;
  } cases[] = {
      {"a.png", "", "PNG"},
      {"b.png", R"("png_level":6)", "PNG"},
      {"c.jpg", "", "JPEG"},
      {"d.JPEG", R"("quality":40)", "JPEG"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("missing/") + c.name);
    const char* report = "untouched";
    EXPECT_EQ(kavrix_screenshot(path.c_str(), options(c.more).c_str(), &report), -4);
    EXPECT_STREQ(report, "untouched");
    // The system's reason comes after the writer's code.
    EXPECT_EQ(std::string(kavrix_last_error()), "failed to write " + std::string(c.format) +
                                                    " file '" + path +
                                                    "': rc -2 (No such file or directory)");
  }
  // The raw writers leave that reason in errno.
  const uint8_t pixel[4] = {1, 2, 3, 4};
  for (const auto write : {write_png_rgba, write_png_bgra}) {
    errno = 0;
    EXPECT_EQ(write(dir.file("missing/raw.png").c_str(), 1, 1, pixel, 0), -2);
    EXPECT_EQ(errno, ENOENT);
  }
}

// A name whose extension promises another format is refused before anything
// is written; names of the two formats, in any case, and names with no
// extension are written.
TEST(HeadlessStillFormats, NamesOfOtherFormatsAreRefused) {
  struct Case {
    const char* name;
    bool written;
  };
  const Case cases[] = {
      {"x.bmp", false},    {"x.webp", false},  {"x.gif", false},   {"x.TIFF", false},
      {"x.png.bmp", false}, {"x.mp4", false},  {"x.png", true},    {"x.PNG", true},
      {"x.jpg", true},     {"x.JPEG", true},   {"noext", true},    {"d.bmp/noext", true},
      {".hidden", true},   {"x.", true},
  };
  kavrix_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("d.bmp").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const char* report = "untouched";
    const int32_t rc = kavrix_screenshot(path.c_str(), "{\"region\":{\"w\":4,\"h\":4}}", &report);
    struct stat st;
    if (c.written) {
      EXPECT_EQ(rc, 0) << kavrix_last_error();
      EXPECT_EQ(stat(path.c_str(), &st), 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(report, "untouched");
      EXPECT_NE(std::string(kavrix_last_error()).find("PNG (.png) or JPEG (.jpg, .jpeg)"),
                std::string::npos)
          << kavrix_last_error();
      EXPECT_NE(stat(path.c_str(), &st), 0) << "a file was made";
    }
  }
}

}  // namespace
