// The "test_pattern" option: screenshots and recordings hold the pattern and
// make no X connection, also when a server answers on DISPLAY. Nothing may
// answer on ":99" or ":0", which the chain tries after DISPLAY.
#include <gtest/gtest.h>

#include <string>

#include "headless.h"
#include "kavrix.h"
#include "support/png_decode.h"
#include "support/temp_dir.h"
#include "support/unresponsive_peer.h"
#include "support/xvfb_server.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::PeerMode;
using kavrix_test::TempDir;
using kavrix_test::UnresponsivePeer;

bool says_pattern(const char* report) {
  return report && std::string(report).find("\"source\":\"pattern\"") != std::string::npos;
}

// Screenshot and a short recording with `options`; both must succeed with
// the pattern.
void capture_pattern(const TempDir& dir, const char* options) {
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir.file("s.png").c_str(), options, &report), 0)
      << kavrix_last_error();
  EXPECT_TRUE(says_pattern(report)) << report;

  int32_t job = 0;
  ASSERT_EQ(kavrix_start(dir.file("r.mkv").c_str(), options, &job), 0) << kavrix_last_error();
  const char* stopped = nullptr;
  ASSERT_EQ(kavrix_stop(job, &stopped), 0);
  EXPECT_TRUE(says_pattern(stopped)) << stopped;
  EXPECT_EQ(std::string(stopped).find("\"error\""), std::string::npos) << stopped;
}

TEST(TestPatternOption, MakesNoConnectionToTheServerOnDisplay) {
  UnresponsivePeer peer(PeerMode::kRefuses);
  ASSERT_TRUE(peer.ok()) << peer.error();
  kavrix_test::ScopedDisplayEnv env(peer.display_name());
  TempDir dir;
  capture_pattern(dir, R"({"test_pattern":true,"region":{"w":64,"h":48}})");
  EXPECT_EQ(peer.accepted(), 0);

  // The same calls without the option do ask the server.
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir.file("t.png").c_str(), R"({"region":{"w":64,"h":48}})",
                              &report),
            0);
  EXPECT_GT(peer.accepted(), 0);
}

TEST(TestPatternOption, AnAnsweringServerIsNotRead) {
  kavrix_test::XvfbConfig config;
  config.screens = 2;
  kavrix_test::XvfbServer server(config);
  ASSERT_TRUE(server.ok()) << server.error();
  kavrix_test::ScopedDisplayEnv env(server.name());
  TempDir dir;
  capture_pattern(dir, R"({"test_pattern":true,"region":{"x":8,"y":4,"w":32,"h":16}})");

  // The headless screen: 1920 x 1080, screen 0 only, the pattern's pixels.
  const char* report = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir.file("full.png").c_str(), R"({"test_pattern":true})", &report),
            0);
  EXPECT_TRUE(says_pattern(report)) << report;
  const kavrix_test::DecodedPng png = kavrix_test::decode_png(dir.file("full.png"));
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, 1920u);
  EXPECT_EQ(png.height, 1080u);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{100, 37}, std::pair{1919, 1079}}) {
    const uint8_t* px = &png.rgba[(static_cast<size_t>(y) * png.width + x) * 4];
    EXPECT_EQ(px[0], 0) << x << "," << y;
    EXPECT_EQ(px[1], y % 256) << x << "," << y;
    EXPECT_EQ(px[2], x % 256) << x << "," << y;
  }
  // Screen 1 of the server does not exist for the pattern.
  EXPECT_EQ(kavrix_screenshot(dir.file("one.png").c_str(), R"({"test_pattern":true,"display":1})",
                              &report),
            -2);
  int32_t job = 0;
  EXPECT_EQ(kavrix_start(dir.file("one.mkv").c_str(), R"({"test_pattern":true,"display":1})",
                         &job),
            -2);
  // Without the option, screen 1 is the server's.
  EXPECT_EQ(kavrix_screenshot(dir.file("x.png").c_str(), R"({"display":1})", &report), 0);
  EXPECT_FALSE(says_pattern(report)) << report;
}

}  // namespace
