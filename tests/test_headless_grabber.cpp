// Grabbers where no X server answers: opening fails, unless the options ask
// for the test pattern, which then moves with every grab.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavrix.h"
#include "x11/frame_grab.h"

namespace {

// Opens grabbers through the public C calls where no X server answers, and checks both the
// refusals and the test pattern served instead. The second test takes each row of options through
// open, three BGRA grabs, one RGB grab into its own buffer, info and close. Each grab moves the
// pattern on by one, so the checks depend on that order: picture n is compared with what
// generate_pattern_frame draws for the same n.
struct PatternCase {
  const char* options;
  int x, y, width, height;  // of the headless screen's 1920 x 1080
};

TEST(HeadlessGrabber, OpensOnlyForThePatternAskedFor) {
  int32_t h = 0;
  EXPECT_EQ(kavrix_grabber_open("{}", &h), KAVRIX_E_NO_SERVER);
  EXPECT_NE(std::strstr(kavrix_last_error(), "no X server answered"), nullptr)
      << kavrix_last_error();
  EXPECT_EQ(kavrix_grabber_open("{\"region\":{\"x\":0,\"y\":0,\"w\":8,\"h\":8}}", &h),
            KAVRIX_E_NO_SERVER);
  const char* json = nullptr;
  EXPECT_EQ(kavrix_windows(nullptr, &json), KAVRIX_E_NO_SERVER);

  struct Refused {
    const char* options;
    int rc;
  };
  // These fail although the pattern is asked for, so asking for it does not switch off the other
  // checks. The region at x 1920 starts one column past the last one, 1919, and nothing of it is
  // on the screen.
  for (const Refused& r : {Refused{"{\"test_pattern\":true,\"display\":1}", KAVRIX_E_TARGET},
                           Refused{"{\"test_pattern\":true,\"monitor\":\"NOPE\"}", KAVRIX_E_TARGET},
                           Refused{"{\"test_pattern\":true,\"region\":{\"x\":1920,\"y\":0,"
                                   "\"w\":10,\"h\":10}}",
                                   KAVRIX_E_TARGET},
                           Refused{"{\"test_pattern\":true,\"x_display\":\"\"}",
                                   KAVRIX_E_ARGUMENT}}) {
    EXPECT_EQ(kavrix_grabber_open(r.options, &h), r.rc) << r.options;
  }
}

TEST(HeadlessGrabber, ThePatternMovesWithEveryGrabInEveryOrder) {
  // The second region is cut to the screen: 1920 - 1900 leaves 20 columns and 1080 - 1000 leaves
  // 80 rows of the 100 x 100 asked for.
  const PatternCase cases[] = {
      {"{\"test_pattern\":true}", 0, 0, 1920, 1080},
      {"{\"test_pattern\":true,\"region\":{\"x\":1900,\"y\":1000,\"w\":100,\"h\":100}}", 1900,
       1000, 20, 80},
      {"{\"test_pattern\":true,\"monitor\":\"screen\"}", 0, 0, 1920, 1080},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.options);
    int32_t h = 0;
    ASSERT_EQ(kavrix_grabber_open(c.options, &h), 0) << kavrix_last_error();
    std::vector<uint8_t> want(static_cast<size_t>(c.width) * c.height * 4);
    for (int n = 0; n < 3; ++n) {
      kavrix_frame f{};
      ASSERT_EQ(kavrix_grabber_grab(h, KAVRIX_BGRA, 0, &f), 0);
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      EXPECT_EQ(f.x, c.x);
      EXPECT_EQ(f.y, c.y);
      EXPECT_EQ(f.from_screen, 0);
      EXPECT_EQ(f.changed, 1);
      // Sequence numbers start at 1 and pattern pictures at 0, so the third grab has n = 2 and
      // sequence 3.
      EXPECT_EQ(f.sequence, n + 1);
      kavrix::generate_pattern_frame(want.data(), c.width, c.height, n);
      // Fatal on a mismatch, because the comparison below takes the pixels as one block without
      // padding between the rows.
      ASSERT_EQ(f.stride, c.width * 4);
      EXPECT_EQ(std::memcmp(f.pixels, want.data(), want.size()), 0) << "frame " << n;
      EXPECT_EQ(kavrix_grabber_wait(h, 0), 1);
    }
    // RGB of the next frame: the same colours, three bytes each.
    std::vector<uint8_t> rgb(static_cast<size_t>(c.width) * c.height * 3);
    kavrix_frame f{};
    ASSERT_EQ(kavrix_grabber_grab_into(h, KAVRIX_RGB, 0, rgb.data(),
                                       static_cast<int64_t>(rgb.size()), 0, &f),
              0);
    // The loop used up pictures 0 to 2, so this grab must give picture 3.
    kavrix::generate_pattern_frame(want.data(), c.width, c.height, 3);
    for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i) {
      // BGRA keeps red at byte 2 and blue at byte 0, so the outer two change places.
      ASSERT_EQ(rgb[3 * i], want[4 * i + 2]) << "pixel " << i;
      ASSERT_EQ(rgb[3 * i + 1], want[4 * i + 1]) << "pixel " << i;
      ASSERT_EQ(rgb[3 * i + 2], want[4 * i]) << "pixel " << i;
    }
    const char* info = nullptr;
    ASSERT_EQ(kavrix_grabber_info(h, &info), 0);
    EXPECT_NE(std::strstr(info, "\"method\":\"pattern\""), nullptr) << info;
    EXPECT_EQ(kavrix_grabber_close(h), 0);
  }
}

}  // namespace
