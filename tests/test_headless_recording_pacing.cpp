// Frame pacing on the clock's time line and the silent audio schedule, as
// pure arithmetic on a clock of the test's own.
#include <cstdint>
#include <vector>

#include "support/headless.h"
#include "record/capture_loop.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix::FramePacer;
using kavrix::PaceStep;

// Runs the pacer against a clock that moves only by the pacer's own sleeps
// (plus `work_ms` per frame), and counts the frames taken before `until_ms`.
int64_t frames_in(int32_t fps, int64_t duration_ms, int64_t work_ms = 0) {
  const int64_t start = 5000;
  int64_t now = start;
  FramePacer pacer(fps, start);
  int64_t frames = 0;
  for (;;) {
    const PaceStep step = pacer.before_frame(now);
    now += step.sleep_ms;
    if (now > start + duration_ms) break;
    ++frames;
    now += work_ms;
    pacer.frame_taken();
  }
  return frames;
}

struct RateCase {
  int32_t fps;
  int64_t interval_ms;
  int64_t lag_limit_ms;
};

TEST(FramePacer, IntervalAndLagLimitAreWholeMilliseconds) {
  const RateCase cases[] = {{1, 1000, 3000}, {24, 41, 123}, {25, 40, 120},
                            {30, 33, 99},    {60, 16, 48},  {120, 8, 24}};
  for (const RateCase& c : cases) {
    FramePacer pacer(c.fps, 0);
    EXPECT_EQ(pacer.interval_ms(), c.interval_ms) << "fps " << c.fps;
    EXPECT_EQ(pacer.lag_limit_ms(), c.lag_limit_ms) << "fps " << c.fps;
  }
}

TEST(FramePacer, KeepsTheExactFrameRateOverTenSeconds) {
  // Whole-millisecond intervals would give 625 frames at 60 fps and 1250 at
  // 120: the video, timed at fps, would run 4 % longer than the recording.
  for (int32_t fps : {1, 24, 25, 30, 50, 60, 90, 120}) {
    // Frame n is due at n * 1000 / fps; the last one due at or before 10 s is n = 10 * fps.
    EXPECT_EQ(frames_in(fps, 10000), 10 * fps) << "fps " << fps;
  }
}

TEST(FramePacer, DueTimesFollowTheExactTimeLineRoundedDown) {
  FramePacer pacer(60, 1000);
  std::vector<int64_t> due;
  for (int i = 0; i < 7; ++i) {
    due.push_back(pacer.next_due_ms());
    pacer.frame_taken();
  }
  // 1000 + floor(n * 1000 / 60) for n = 1..7.
  EXPECT_EQ(due, (std::vector<int64_t>{1016, 1033, 1050, 1066, 1083, 1100, 1116}));
}

struct StepCase {
  int64_t now;  // clock reading when the loop asks for its next picture
  int64_t sleep_ms;
  int64_t slot;
  int64_t skipped;
};

// Each step of `steps` in turn: the clock's reading, then what the pacer
// says of the next picture, which is then taken.
template <size_t N>
void expect_steps(FramePacer& pacer, const StepCase (&steps)[N]) {
  for (const StepCase& c : steps) {
    SCOPED_TRACE(testing::Message() << "clock " << c.now << ", slot " << c.slot);
    const PaceStep step = pacer.before_frame(c.now);
    EXPECT_EQ(step.sleep_ms, c.sleep_ms);
    EXPECT_EQ(step.slot, c.slot);
    EXPECT_EQ(step.skipped, c.skipped);
    pacer.frame_taken();
  }
}

TEST(FramePacer, EachPictureSleepsOrTakesItsSlotOnTheClock) {
  // 60 fps from 0: slot n is due at floor((n + 1) * 1000 / 60), i.e. 16, 33,
  // 50, 66, 83, 100, 116, ...; the lag limit is 48 ms. One pacer, one picture
  // per row, in order.
  const StepCase steps[] = {
      {0, 16, 0, 0},    // the first picture one interval after the start
      {33, 0, 1, 0},    // exactly on time: no sleep
      {98, 0, 2, 0},    // 48 ms late, the limit: taken, nothing given up
      {98, 0, 3, 0},    // still behind: caught up back to back
      {99, 0, 4, 0},
      {99, 1, 5, 0},    // caught up: waits for slot 5 (due 100)
      {200, 0, 11, 5},  // slot 6 was due at 116: 84 ms late, so 6..10 are given up
      {201, 15, 12, 0}, // no burst: slot 12 is due at 216
      {282, 0, 15, 2},  // slot 13 (due 233) 49 ms late: 13 and 14 given up, 15 due at 266
      {282, 1, 16, 0},  // slot 16 due at 283
  };
  FramePacer pacer(60, 0);
  expect_steps(pacer, steps);
}

TEST(FramePacer, TheSetUpIsCaughtUpBeforeTheLimitHoldsAgain) {
  // 30 fps from 0 (slots due at 33, 66, 100, 133, ...; limit 99 ms), the
  // loop's first step 150 ms in: that lag and a slow first picture are
  // caught up without giving slots up; once caught up, the limit alone holds.
  const StepCase steps[] = {
      {150, 0, 0, 0},   // 117 ms late, past the limit: the set-up's lag
      {230, 0, 1, 0},   // a slow first picture: 164 ms late, within it still
      {240, 0, 2, 0},   // catching up back to back
      {250, 0, 3, 0},
      {260, 0, 4, 0},
      {270, 0, 5, 0},
      {280, 0, 6, 0},
      {290, 0, 7, 0},
      {295, 5, 8, 0},   // caught up: waits for slot 8 (due 300)
      {440, 0, 12, 3},  // slot 9 (due 333) 107 ms late: the limit holds again
  };
  FramePacer pacer(30, 0, 150);
  expect_steps(pacer, steps);
  // Without the set-up's allowance the same first step gives slots up.
  FramePacer plain(30, 0);
  EXPECT_EQ(plain.before_frame(150).skipped, 3);
}

struct LoadCase {
  int32_t fps;
  int64_t work_ms;      // time each picture takes
  int64_t stall_every;  // every so many pictures ...
  int64_t stall_ms;     // ... one takes this much longer (0: never)
};

TEST(FramePacer, UnderAnyLoadTheTimeLineKeepsTheClocksLength) {
  const LoadCase cases[] = {
      {30, 2, 0, 0},     {60, 5, 0, 0},      {60, 17, 0, 0},    {60, 50, 0, 0},
      {120, 30, 0, 0},   {30, 1, 10, 500},   {60, 3, 7, 120},   {120, 2, 50, 2000},
      {1, 10, 3, 4000},  {24, 40, 5, 41},     {30, 5, 4, 60},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "fps " << c.fps << ", work " << c.work_ms << " ms, stall "
                                    << c.stall_ms << " ms every " << c.stall_every);
    const int64_t start = 7000;
    FramePacer pacer(c.fps, start);
    int64_t now = start;
    int64_t pictures = 0, skipped = 0, last_slot = -1;
    while (now < start + 20000) {
      const PaceStep step = pacer.before_frame(now);
      now += step.sleep_ms;
      // Pictures keep their order on the time line, none before its slot is
      // due, none more than the lag limit after it, and after a jump less
      // than one interval: at every picture the time line is as long as the
      // clock has run, within the limit.
      ASSERT_GT(step.slot, last_slot);
      const int64_t due = pacer.next_due_ms();
      ASSERT_GE(now, due);
      ASSERT_LE(now - due, step.skipped > 0 ? pacer.interval_ms() : pacer.lag_limit_ms());
      ASSERT_EQ(step.slot - last_slot - 1, step.skipped) << "every slot is a picture or given up";
      last_slot = step.slot;
      skipped += step.skipped;
      ++pictures;
      now += c.work_ms;
      if (c.stall_every > 0 && pictures % c.stall_every == 0) now += c.stall_ms;
      pacer.frame_taken();
    }
    EXPECT_EQ(pictures + skipped, last_slot + 1);
    // Slots are given up exactly when the work does not fit the clock.
    const double ms_per_picture =
        static_cast<double>(c.work_ms) +
        (c.stall_every > 0 ? static_cast<double>(c.stall_ms) / c.stall_every : 0.0);
    if (ms_per_picture * c.fps > 1000 || c.stall_ms > pacer.lag_limit_ms()) {
      EXPECT_GT(skipped, 0);
    } else {
      EXPECT_EQ(skipped, 0);
    }
  }
}

struct AudioCase {
  int32_t fps;
  int64_t slot;
  int64_t lead;  // priming kept in front of the first frame
  int64_t pts_before;
  std::vector<int64_t> sent;
};

TEST(AudioSchedule, SilenceEndsWithinTheVideoTimeLine) {
  const AudioCase cases[] = {
      {30, 0, 0, 0, {0}},             // target 1470
      {30, 1, 0, 1024, {1024}},       // target 2940
      {30, 2, 0, 2048, {2048, 3072}}, // target 4410
      {60, 0, 0, 0, {}},              // target 735: a whole frame would run past it
      {60, 1, 0, 0, {0}},             // target 1470
      {60, 2, 0, 1024, {1024}},       // target 2205
      {60, 3, 0, 2048, {}},           // target 2940: 2048 + 1024 is past it
      {60, 1, 1024, 0, {}},           // the priming and one frame end at 2048 > 1470
      {60, 3, 1024, 0, {0}},          // 0 + 1024 + 1024 <= 2940
      {60, 3, 1024, 1024, {}},        // 1024 + 2048 > 2940
      // After a jump from slot 2 to slot 10 the silence covers the skipped
      // slots too, up to the last frame that ends by 11 * 1470 = 16170.
      {30, 10, 0, 4096, {4096, 5120, 6144, 7168, 8192, 9216, 10240, 11264, 12288, 13312, 14336}},
  };
  for (const AudioCase& c : cases) {
    int64_t pts = c.pts_before;
    std::vector<int64_t> sent;
    kavrix::send_audio_due(&pts, c.slot, c.fps, 1024, c.lead,
                           [&](int64_t p) { sent.push_back(p); });
    EXPECT_EQ(sent, c.sent) << "fps " << c.fps << " slot " << c.slot << " lead " << c.lead;
  }
}

TEST(AudioSchedule, EndsAtMostOneAudioFrameBeforeTheVideoOverAMinute) {
  for (int64_t lead : {0, 1024, 312}) {
    for (int32_t fps : {1, 24, 30, 60, 120}) {
      int64_t pts = 0;
      for (int64_t frame = 0; frame < 60 * fps; ++frame) {
        kavrix::send_audio_due(&pts, frame, fps, 1024, lead, [](int64_t) {});
        const int64_t target = kavrix::audio_target_samples(frame, fps);
        // The track's end: the priming and the frames sent, or nothing yet.
        const int64_t end = pts > 0 ? pts + lead : 0;
        ASSERT_LE(end, target) << "fps " << fps << " frame " << frame << " lead " << lead;
        if (pts > 0) {
          ASSERT_LT(target - end, 1024) << "fps " << fps << " frame " << frame;
        } else {
          ASSERT_LT(target, lead + 1024) << "fps " << fps << " frame " << frame;
        }
      }
      EXPECT_EQ(kavrix::audio_target_samples(60 * fps - 1, fps), 60 * 44100);
    }
  }
}

}  // namespace
