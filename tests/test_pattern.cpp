/*
 * Checks the synthetic BGRA picture, in which blue is 5 * frame + x, green is 3 * frame + y and
 * red is 7 * frame, each modulo 256, with alpha 255. Single pixels and one small frame are
 * compared with written-out numbers, then larger frames with the formula itself. The last test
 * reaches the same generator through a FrameGrabber that has no connection.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "x11/frame_grab.h"

using kavrix::generate_pattern_frame;

// For frame 100 at (10, 20), blue is 510 - 256 = 0xFE, green is 320 - 256 = 0x40 and red is 700 -
// 512 = 0xBC. Frame 2^40 is a multiple of 256, so its offsets vanish.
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
    // The fill is not 255, so an alpha byte that is never written fails the check.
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
  // A zero or negative side must write nothing; a negative one turned into an unsigned size would
  // run far past the buffer.
  for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -3}}) {
    generate_pattern_frame(untouched.data(), w, h, 3);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x77)) << w << "x" << h;
  }
}

TEST(TestPattern, EveryByteFollowsTheFormulaAcrossThe256PixelPeriod) {
  // Widths below, at and beyond the period in which a row repeats, and
  // frames whose blue offset is not 0; nothing is written past the frame.
  for (int w : {1, 255, 256, 257, 511, 513, 1920}) {
    // Frame 51 gives a blue offset of 255, so blue wraps right after the first pixel. Frame 2^33
    // needs 64-bit arithmetic.
    for (int64_t frame : {int64_t(0), int64_t(51), int64_t(-7), int64_t(1) << 33}) {
      SCOPED_TRACE(testing::Message() << "width " << w << " frame " << frame);
      const int h = 5;
      // The 8 extra bytes are a guard behind the frame, checked after the call.
      std::vector<uint8_t> buf(size_t(w) * h * 4 + 8, 0x5A);
      generate_pattern_frame(buf.data(), w, h, frame);
      // Counts bad pixels and reports once per frame instead of once per byte.
      size_t wrong = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &buf[(size_t(y) * w + x) * 4];
          wrong += p[0] != uint8_t(5 * frame + x) || p[1] != uint8_t(3 * frame + y) ||
                   p[2] != uint8_t(7 * frame) || p[3] != 255;
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(std::vector<uint8_t>(buf.end() - 8, buf.end()), std::vector<uint8_t>(8, 0x5A));
    }
  }
}

TEST(TestPattern, GrabWithoutConnectionDrawsThePattern) {
  std::vector<uint8_t> drawn(16 * 8 * 4), lent(16 * 8 * 4);
  generate_pattern_frame(drawn.data(), 16, 8, 9);
  // In a buffer of the grabber's own, and in one the caller lends it.
  kavrix::FrameGrabber own(nullptr, 0, {5, 5, 16, 8});
  // The lent buffer is declared earlier and so outlives the grabber that writes to it.
  kavrix::FrameGrabber borrowing(nullptr, 0, {5, 5, 16, 8}, lent.data());
  for (kavrix::FrameGrabber* grabber : {&own, &borrowing}) {
    EXPECT_EQ(grabber->path(), kavrix::GrabPath::pattern);
    EXPECT_EQ(grabber->shm_status(), kavrix::ShmStatus::not_tried);
    const kavrix::GrabView view = grabber->grab(9);
    EXPECT_FALSE(view.from_screen);
    EXPECT_FALSE(view.has_alpha);
    // These two are ASSERTs because the comparison below reads through the pointer and takes the
    // rows as tightly packed.
    ASSERT_NE(view.pixels, nullptr);
    ASSERT_EQ(view.stride, 16 * 4);
    EXPECT_EQ(std::vector<uint8_t>(view.pixels, view.pixels + drawn.size()), drawn);
  }
  // The view points into the lent memory itself, so the caller gets the picture without a copy.
  EXPECT_EQ(borrowing.grab(9).pixels, lent.data());
}
