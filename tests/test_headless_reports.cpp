// Every report of every exported function, as a host reads it: strict JSON
// (encoding checked) in a locale with a decimal comma and for any path
// bytes; where the pixels came from; the worker's own message when a
// recording failed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "headless.h"
#include "kavrix.h"
#include "record/job_table.h"
#include "recording_jobs.h"
#include "temp_dir.h"

// Calls the exported functions as a C host would and checks the text of the reports they hand
// back: key names and their order, number format, escaping and error messages. The helpers turn a
// report into a parsed document, an ordered key list or a single string, and the tests compare
// these with shared key lists. A recording test starts a job, waits on the job table for frames or
// for the end, asks for the status and then stops the job. The fixture supplies a temporary folder
// and stops jobs after each test.
KAVRIX_HEADLESS_TESTS();

using kavrix_test::TempDir;

namespace {

// The 30 fps here is also the divisor in the duration check of the first test, so the two must
// change together.
constexpr char kSmall[] = "{\"fps\":30,\"region\":{\"w\":32,\"h\":32}}";

// The report parsed by a strict parser; the test fails when it is not an
// object.
rapidjson::Document parse_report(const char* report) {
  rapidjson::Document doc;
  // A null report is parsed as empty text, which is a parse error and so a test failure. Without
  // the flag, RapidJSON would accept strings holding malformed UTF-8.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(report ? report : "");
  EXPECT_FALSE(doc.HasParseError()) << report;
  EXPECT_TRUE(doc.IsObject()) << report;
  // The checks above do not end the test, so the result may be no object; callers test IsObject()
  // before they index into it.
  return doc;
}

std::vector<std::string> keys_of(const rapidjson::Document& doc) {
  std::vector<std::string> keys;
  if (!doc.IsObject()) return keys;
  // Members come in the order of the text, so comparing the lists also catches reordered and
  // repeated keys.
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) keys.push_back(it->name.GetString());
  return keys;
}

std::string string_member(const rapidjson::Document& doc, const char* key) {
  if (!doc.IsObject()) return {};
  auto it = doc.FindMember(key);
  // The placeholder makes a missing or non-string member show up by name in the failed comparison.
  if (it == doc.MemberEnd() || !it->value.IsString()) return "(no string " + std::string(key) + ")";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The numbers with two decimals are written as digits, a point, two digits.
void expect_two_decimals(const char* report, const char* key) {
  // Searches the raw text, because a parsed number no longer shows its digits. The closing comma
  // or brace pins the count: "size_mb":0.25, matches, while 0.250 and 0,25 do not.
  const std::regex re(std::string("\"") + key + "\":-?[0-9]+\\.[0-9]{2}[,}]");
  EXPECT_TRUE(std::regex_search(report, re)) << key << " in " << report;
}

bool is_utf8(const std::string& s) {
  // A memory stream reads zero bytes past its end, never beyond.
  rapidjson::MemoryStream in(s.data(), s.size());
  rapidjson::GenericStringBuffer<rapidjson::UTF8<>> sink;
  // Each Validate call consumes one encoded character. A sequence cut off at the end meets a zero
  // byte, which is no continuation byte, and fails.
  while (in.Tell() < s.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  }
  return true;
}

const std::vector<std::string> kStatusKeys = {"progress_percent", "elapsed_s", "size_mb",
                                              "dropped_frames", "frames"};
const std::vector<std::string> kStopKeys = {"output", "size_mb", "duration_s", "frames",
                                            "dropped_frames", "source"};

// Takes a copy, so the shared list stays as it is. Appending fits the stop report, where the error
// comes last, but not the status report.
std::vector<std::string> with_error(std::vector<std::string> keys) {
  keys.push_back("error");
  return keys;
}

class Reports : public ::testing::Test {
 protected:
  // Runs even when an ASSERT left the test early, and before dir_ is destroyed, so jobs are
  // stopped while the folder object still exists.
  void TearDown() override { kavrix_test::stop_all_jobs(); }
  TempDir dir_;
};

}  // namespace

TEST_F(Reports, EveryReportIsJsonInACommaLocale) {
  KAVRIX_IN_COMMA_LOCALE(locale);

  const char* report = nullptr;
  ASSERT_EQ(kavrix_probe(&report), 0);
  // The parse copies the strings, so the document does not depend on the report's memory when
  // later calls reuse the pointer.
  auto probe = parse_report(report);
  EXPECT_EQ(keys_of(probe), (std::vector<std::string>{"displays", "capture_method", "can_audio"}));

  const std::string shot = dir_.file("shot.png");
  ASSERT_EQ(kavrix_screenshot(shot.c_str(), "{\"region\":{\"w\":64,\"h\":48}}", &report), 0);
  auto screenshot = parse_report(report);
  EXPECT_EQ(keys_of(screenshot), (std::vector<std::string>{"ok", "output", "width", "height",
                                                           "size_bytes", "source"}));
  EXPECT_EQ(string_member(screenshot, "source"), "pattern");
  EXPECT_EQ(string_member(screenshot, "output"), shot);

  const std::string clip = dir_.file("clip.mkv");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(clip.c_str(), kSmall, &job), 0);
  // Eight frames at 30 fps: a quarter of a second on the job's clock.
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 8));
  ASSERT_EQ(kavrix_status(job, &report), 0);
  auto status = parse_report(report);
  EXPECT_EQ(keys_of(status), kStatusKeys);
  expect_two_decimals(report, "elapsed_s");
  expect_two_decimals(report, "size_mb");
  ASSERT_TRUE(status.IsObject() && status["elapsed_s"].IsNumber());
  EXPECT_GT(status["elapsed_s"].GetDouble(), 0.0) << "a fraction of a second, not cut at a comma";

  ASSERT_EQ(kavrix_stop(job, &report), 0);
  auto stop = parse_report(report);
  EXPECT_EQ(keys_of(stop), kStopKeys);
  expect_two_decimals(report, "size_mb");
  expect_two_decimals(report, "duration_s");
  EXPECT_EQ(string_member(stop, "source"), "pattern");
  ASSERT_TRUE(stop.IsObject() && stop["frames"].IsInt64() && stop["duration_s"].IsNumber());
  // Rounding to two decimals moves the value by at most 0.005. Eight frames last 8 / 30 = 0.2667
  // s, written as 0.27, which is 0.0033 off and within the tolerance.
  EXPECT_NEAR(stop["duration_s"].GetDouble(), stop["frames"].GetInt64() / 30.0, 0.006);
}

TEST_F(Reports, FailedRecordingsCarryTheWorkersMessage) {
  // Under the host's comma locale too: the failure must not break the JSON.
  KAVRIX_IN_COMMA_LOCALE(locale);
  ASSERT_EQ(mkdir(dir_.file("folder.mp4").c_str(), 0755), 0);
  struct Case {
    const char* why;
    std::string path;
    const char* options;
    // Ends at the minus sign of the error code, so the test does not depend on the number or text
    // that follows.
    const char* message_start;
  };
  // The cases fail at different steps: choosing the container from the name, opening the output,
  // and writing the header.
  const Case cases[] = {
      {"missing folder", dir_.file("missing/clip.mp4"), kSmall, "avio_open2 failed: -"},
      {"unknown extension", dir_.file("clip.unknownext"), kSmall,
       "avformat_alloc_output_context2 failed: -"},
      {".gif name without the gif option", dir_.file("clip.gif"), kSmall,
       "avformat_write_header failed: -"},
      {"a raw HEVC stream cannot hold H.264", dir_.file("clip.h265"), kSmall,
       "avformat_write_header failed: -"},
      {"a directory as the output", dir_.file("folder.mp4"), kSmall, "avio_open2 failed: -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(c.path.c_str(), c.options, &job), 0) << "the start itself succeeds";
    // The failure happens on the worker, after the start has returned 0, so the message is read
    // only once the worker has finished.
    ASSERT_TRUE(kavrix_test::wait_for_finished(job));
    // Job numbers start at 1 and table slots at 0: job 1 is g_jobs[0]. The copy is compared with
    // both reports below.
    const std::string message = kavrix::g_jobs[job - 1].error_text;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;

    const char* report = nullptr;
    ASSERT_EQ(kavrix_status(job, &report), 0);
    auto status = parse_report(report);
    // The frame count stays the status report's last key, after the error.
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"progress_percent", "elapsed_s",
                                                         "size_mb", "dropped_frames", "error",
                                                         "frames"}));
    EXPECT_EQ(string_member(status, "error"), message);

    ASSERT_EQ(kavrix_stop(job, &report), 0) << "a failed worker is no failed stop";
    auto stop = parse_report(report);
    EXPECT_EQ(keys_of(stop), with_error(kStopKeys)) << report;
    EXPECT_EQ(string_member(stop, "error"), message);
    EXPECT_EQ(string_member(stop, "source"), "pattern");
    ASSERT_TRUE(stop.IsObject() && stop["frames"].IsInt64());
    EXPECT_EQ(stop["frames"].GetInt64(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.file("folder.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the directory is left as it was";
}

TEST_F(Reports, HealthyRecordingHasNoErrorKey) {
  kavrix_test::HeldWorkers held;  // status before the worker's first step, then while it runs
  const std::string clip = dir_.file("fine.mp4");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(clip.c_str(), kSmall, &job), 0);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_status(job, &report), 0);
  EXPECT_EQ(keys_of(parse_report(report)), kStatusKeys);
  // Must come before the wait: a held worker records nothing, so the wait for three frames could
  // not succeed.
  held.release();
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
  ASSERT_EQ(kavrix_status(job, &report), 0);
  EXPECT_EQ(keys_of(parse_report(report)), kStatusKeys);
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_EQ(keys_of(parse_report(report)), kStopKeys);
}

TEST_F(Reports, AnyPathBytesGiveStrictJson) {
  // A fixed seed repeats the same names from run to run with the same standard library, so a
  // failing round can be reproduced.
  std::mt19937 rng(1223);
  // Zero is left out because it would end the C string early.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(1, 40);
  int broken = 0;
  for (int round = 0; round < 60; ++round) {
    std::string name;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      char c = static_cast<char>(byte(rng));
      // A slash would split the name into folders that do not exist.
      name += c == '/' ? '_' : c;
    }
    if (name == "." || name == "..") continue;
    name += ".png";  // random bytes, in a name that promises a PNG
    const std::string path = dir_.file(name);
    SCOPED_TRACE("round " + std::to_string(round));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(path.c_str(), "{\"region\":{\"w\":2,\"h\":2}}", &report), 0)
        << kavrix_last_error();
    auto doc = parse_report(report);
    const std::string output = string_member(doc, "output");
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "written under the bytes as given";
    // Valid UTF-8 must come back unchanged after parsing, including quotes, backslashes and
    // control characters that JSON has to escape.
    if (is_utf8(path)) {
      EXPECT_EQ(output, path);
    } else {
      ++broken;
      EXPECT_NE(output.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD where bytes broke";
    }
    // Removed so that a name drawn again cannot pass the existence check on an earlier round's
    // file.
    unlink(path.c_str());
  }
  // Keeps the replacement branch from going nearly untested: more than half of the 60 rounds must
  // reach it.
  EXPECT_GT(broken, 30) << "the random names mostly hold bytes that are no UTF-8";

  // The stop report and the failure's message go through the same escaping.
  const std::string clip = dir_.file("\xFF\xFE clip \xC3\xA9\xED\xA0\x80.mkv");
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(clip.c_str(), kSmall, &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 1));
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  auto stop = parse_report(report);
  // Each invalid byte gets its own U+FFFD: two for FF FE and three for ED A0 80, while C3 A9
  // passes through unchanged.
  EXPECT_EQ(string_member(stop, "output"),
            dir_.path() + "/\xEF\xBF\xBD\xEF\xBF\xBD clip \xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.mkv");
  // Only the report is altered; the file keeps the original bytes in its name.
  EXPECT_EQ(access(clip.c_str(), F_OK), 0);
}
