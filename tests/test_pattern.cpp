#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame_grab.h"

using kavrix::generate_pattern_frame;

TEST(TestPattern, KnownPixels) {
  struct Case {
    int w, h;
    int64_t frame;
    int x, y;
    uint8_t b, g, r;
  };
  const Case cases[] = {
      {4, 2, 0, 0, 0, 0, 0, 0},         {4, 2, 0, 3, 0, 3, 0, 0},
      {4, 2, 0, 0, 1, 0, 1, 0},         {4, 2, 0, 3, 1, 3, 1, 0},
      {1, 1, 1, 0, 0, 0x05, 0x03, 0x07}, {11, 21, 100, 10, 20, 0xFE, 0x40, 0xBC},
      {301, 3, 0, 300, 2, 0x2C, 0x02, 0x00}, {2, 2, 37, 1, 1, 5 * 37 + 1, 3 * 37 + 1, 3},
      {1, 1, -1, 0, 0, 0xFB, 0xFD, 0xF9},  // negative frames wrap the same way
      {1, 1, int64_t(1) << 40, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frame " << c.frame << " at "
                                    << c.x << "," << c.y);
    std::vector<uint8_t> buf(size_t(c.w) * c.h * 4, 0x11);
    generate_pattern_frame(buf.data(), c.w, c.h, c.frame);
    const uint8_t* p = &buf[(size_t(c.y) * c.w + c.x) * 4];
    EXPECT_EQ(p[0], c.b);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.r);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(TestPattern, WholeFrameAndNothingForEmptySizes) {
  std::vector<uint8_t> buf(4 * 2 * 4, 0);
  generate_pattern_frame(buf.data(), 4, 2, 0);
  const std::vector<uint8_t> expected = {0, 0, 0, 255, 1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255,
                                         0, 1, 0, 255, 1, 1, 0, 255, 2, 1, 0, 255, 3, 1, 0, 255};
  EXPECT_EQ(buf, expected);

  std::vector<uint8_t> untouched(64, 0x77);
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -3}}) {
    generate_pattern_frame(untouched.data(), w, h, 3);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x77)) << w << "x" << h;
  }
}

TEST(TestPattern, GrabWithoutConnectionDrawsThePattern) {
  std::vector<uint8_t> grabbed(16 * 8 * 4), drawn(16 * 8 * 4);
  auto r = kavrix::grab_frame(nullptr, 0, 5, 5, 16, 8, 9, grabbed.data());
  EXPECT_FALSE(r.from_screen);
  generate_pattern_frame(drawn.data(), 16, 8, 9);
  EXPECT_EQ(grabbed, drawn);
}
