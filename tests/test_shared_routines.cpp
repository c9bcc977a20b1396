/*
 * Calls the path escaper, the file size lookup, the millisecond clock and the last-error formatter
 * directly and compares their results with values worked out in the tests. The escaping tests go
 * through escape(), which runs the escaper on a buffer filled beforehand, or round_trips(), which
 * lets a JSON parser undo the result. No test depends on another: file sizes are taken in a
 * temporary directory, and the last-error test sets the shared global text before looking at it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstring>
#include <string>

#include "common/file_size.h"
#include "common/json_escape.h"
#include "common/last_error.h"
#include "common/monotonic_clock.h"
#include "temp_dir.h"

using kavrix::json_escape_path;

namespace {

std::string escape(const std::string& path) {
  char out[kavrix::kEscapedPathSize];
  std::memset(out, 'Z', sizeof out);
  json_escape_path(path.c_str(), out);
  // An ASSERT would not compile here, as it returns nothing from a function that must return a
  // string.
  EXPECT_LT(std::strlen(out), kavrix::kEscapedPathSize);
  return out;
}

// The escaped text as a JSON string parses back to the input's bytes.
bool round_trips(const std::string& path) {
  const std::string json = "\"" + escape(path) + "\"";
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  return !doc.HasParseError() && doc.IsString() &&
         std::string(doc.GetString(), doc.GetStringLength()) == path;
}

}  // namespace

TEST(JsonEscapePath, KeepsTheResultsForPlainPaths) {
  EXPECT_EQ(escape(""), "");
  EXPECT_EQ(escape("\\"), "\\\\");
  EXPECT_EQ(escape("C:\\shots\\a.png"), "C:\\\\shots\\\\a.png");
  EXPECT_EQ(escape(std::string(1500, 'a')), std::string(1022, 'a'));
  EXPECT_EQ(escape(std::string(1021, 'a') + "\\"), std::string(1021, 'a') + "\\\\");
  EXPECT_EQ(escape(std::string(1022, 'a') + "\\"), std::string(1022, 'a'));
  EXPECT_EQ(escape("/tmp/caf\xC3\xA9 \x80\xFF.png"), "/tmp/caf\xC3\xA9 \\ufffd\\ufffd.png");
}

TEST(JsonEscapePath, QuotesAndControlBytesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  // Byte 7F stays as it is, since JSON requires escapes for control bytes below 20 hex. In the
  // last row, bare quotes would end the string and add an "ok" key of their own.
  const Case cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\b\f", "\\b\\f"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"x\",\"ok\":false,\"y\":\"", "x\\\",\\\"ok\\\":false,\\\"y\\\":\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in), c.out);
    EXPECT_TRUE(round_trips(c.in));
  }
}

TEST(JsonEscapePath, EscapesAreNeverCut) {
  // Near the end of the buffer an escape that does not fit is dropped whole.
  for (size_t prefix = 1015; prefix <= 1022; ++prefix) {
    for (const char* tail : {"\"", "\n", "\x01", "\\"}) {
      // The trailing letters catch an escape that was dropped with text carried on after it: that
      // result would no longer be a prefix of the path.
      const std::string path = std::string(prefix, 'a') + tail + "bbbb";
      const std::string out = escape(path);
      SCOPED_TRACE(std::to_string(prefix) + " + " + std::to_string(int(tail[0])));
      EXPECT_LE(out.size(), 1023u);
      const std::string json = "\"" + out + "\"";
      rapidjson::Document doc;
      doc.Parse(json.c_str(), json.size());
      EXPECT_FALSE(doc.HasParseError());
      // What is there is a prefix of the path.
      EXPECT_EQ(path.compare(0, doc.GetStringLength(), doc.GetString(), doc.GetStringLength()),
                0);
    }
  }
}

TEST(FileSizeOf, ExactSizesAndMissingFiles) {
  kavrix_test::TempDir dir;
  EXPECT_EQ(kavrix::file_size_of(dir.file("missing").c_str()), 0);
  EXPECT_EQ(kavrix::file_size_of(""), 0);
  // The largest size, 5368709123, does not fit in 32 bits; cut to them it would read 1073741827.
  for (int64_t size : {int64_t(0), int64_t(1), int64_t(1048576), (int64_t(5) << 30) + 3}) {
    // Sparse files: 5 GiB costs no disk.
    const std::string path = dir.file("f" + std::to_string(size));
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    EXPECT_EQ(kavrix::file_size_of(path.c_str()), size);
  }
}

TEST(NowMs, MonotonicMilliseconds) {
  const int64_t a = kavrix::now_ms();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The division rounds down, and now_ms() must round down on the same clock too, or the first
  // reading could come out above this one.
  const int64_t reference = ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  const int64_t b = kavrix::now_ms();
  EXPECT_LE(a, reference);
  EXPECT_LE(reference, b);
}

TEST(SetLastError, FormatsAndCutsAt511Bytes) {
  kavrix::set_last_error("display index %d out of range", 7);
  EXPECT_STREQ(kavrix::g_last_error, "display index 7 out of range");
  const std::string longer(2000, 'p');
  kavrix::set_last_error("failed to write PNG file '%s': rc %d", longer.c_str(), -2);
  // The long path uses up the room, so the return code at the end of the message is lost.
  EXPECT_EQ(std::strlen(kavrix::g_last_error), 511u);
  EXPECT_EQ(std::string(kavrix::g_last_error, 26), "failed to write PNG file '");
}
