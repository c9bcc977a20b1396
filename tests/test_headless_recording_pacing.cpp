// Frame pacing and the silent audio schedule, as pure arithmetic.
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

TEST(FramePacer, FirstFrameOneIntervalAfterTheStartMark) {
  FramePacer pacer(30, 2000);
  const PaceStep step = pacer.before_frame(2000);
  EXPECT_EQ(step.sleep_ms, 33);
  EXPECT_FALSE(step.lag_event);
}

TEST(FramePacer, OnTimeFrameIsTakenWithoutSleep) {
  FramePacer pacer(30, 2000);
  const PaceStep step = pacer.before_frame(2033);
  EXPECT_EQ(step.sleep_ms, 0);
  EXPECT_FALSE(step.lag_event);
}

TEST(FramePacer, LagUpToTheLimitIsCaughtUpBackToBack) {
  FramePacer pacer(60, 0);  // first due 16, limit 48
  PaceStep step = pacer.before_frame(16 + 48);
  EXPECT_FALSE(step.lag_event);
  EXPECT_EQ(step.sleep_ms, 0);
  pacer.frame_taken();
  // Still on the old time line: the second frame was due at 33, so it goes at once.
  EXPECT_EQ(pacer.next_due_ms(), 33);
  EXPECT_EQ(pacer.before_frame(64).sleep_ms, 0);
}

TEST(FramePacer, LagBeyondTheLimitCountsOnceAndRebasesOnThePresent) {
  FramePacer pacer(60, 0);
  const int64_t found = 16 + 48 + 1;
  PaceStep step = pacer.before_frame(found);
  EXPECT_TRUE(step.lag_event);
  EXPECT_EQ(step.sleep_ms, 0);
  pacer.frame_taken();
  EXPECT_EQ(pacer.next_due_ms(), found + 16);
  pacer.frame_taken();
  EXPECT_EQ(pacer.next_due_ms(), found + 33);  // exact line from the new base
  // No burst: the next frame waits for its due time, and is no lag event.
  step = pacer.before_frame(found + 1);
  EXPECT_FALSE(step.lag_event);
  EXPECT_EQ(step.sleep_ms, 32);
}

TEST(FramePacer, SlowFramesCostFramesButNeverBurst) {
  // Each frame takes 50 ms of work at 60 fps: one frame per 50 ms plus the
  // lag events' re-bases, never more than the wall clock allows.
  const int64_t frames = frames_in(60, 1000, 50);
  EXPECT_LE(frames, 21);
  EXPECT_GE(frames, 15);
}

struct AudioCase {
  int32_t fps;
  int64_t frame;
  int64_t pts_before;
  std::vector<int64_t> sent;
};

TEST(AudioSchedule, SilenceFollowsTheVideoTimeLine) {
  const AudioCase cases[] = {
      {30, 0, 0, {0, 1024}},       // target 1470
      {30, 1, 2048, {2048}},       // target 2940
      {30, 2, 3072, {3072, 4096}}, // target 4410
      {60, 0, 0, {0}},             // target 735
      {60, 1, 1024, {1024}},       // target 1470
      {60, 2, 2048, {2048}},       // target 2205
      {60, 3, 3072, {}},           // target 2940: 3072 is not below it
  };
  for (const AudioCase& c : cases) {
    int64_t pts = c.pts_before;
    std::vector<int64_t> sent;
    kavrix::send_audio_due(&pts, c.frame, c.fps, 1024, [&](int64_t p) { sent.push_back(p); });
    EXPECT_EQ(sent, c.sent) << "fps " << c.fps << " frame " << c.frame;
  }
}

TEST(AudioSchedule, StaysWithinOneAudioFrameOfTheVideoOverAMinute) {
  for (int32_t fps : {1, 24, 30, 60, 120}) {
    int64_t pts = 0;
    for (int64_t frame = 0; frame < 60 * fps; ++frame) {
      kavrix::send_audio_due(&pts, frame, fps, 1024, [](int64_t) {});
      const int64_t target = kavrix::audio_target_samples(frame, fps);
      ASSERT_GE(pts, target);
      ASSERT_LT(pts - target, 1024);
    }
    EXPECT_EQ(kavrix::audio_target_samples(60 * fps - 1, fps), 60 * 44100);
  }
}

}  // namespace
