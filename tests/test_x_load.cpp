// Load on one Xvfb: eight jobs started and stopped twenty times over, their
// status polled at about 100 Hz with screenshots in between; afterwards every
// handle, report and file is checked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/media_probe.h"
#include "support/png_decode.h"
#include "support/process_resources.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/x_paint.h"
#include "support/xvfb_server.h"
#include "record/job_table.h"
#include "kavrix.h"

namespace {

using kavrix_test::TempDir;

// One status reply as numbers. The -1 defaults lie below any real count, so the first poll of a
// job passes the check that dropped frames never shrink.
struct Polled {
  double elapsed = -1, size_mb = -1;
  long long dropped = -1;
  long long frames = -1;
};

// Succeeds only when sscanf makes all five conversions: the four numbers and the closing brace,
// which `%1[}]` stores in `tail`. Without that fifth one, a reply with another field after
// `frames`, or one cut short there, would pass too. On failure `out` may be partly filled.
bool parse_status(const char* text, Polled* out) {
  char tail[8] = {};
  return std::sscanf(text,
                     "{\"progress_percent\":0,\"elapsed_s\":%lf,\"size_mb\":%lf,"
                     "\"dropped_frames\":%lld,\"frames\":%lld%1[}]",
                     &out->elapsed, &out->size_mb, &out->dropped, &out->frames, tail) == 5;
}

// A file that can't be examined counts as 0 bytes, so it would be expected as 0.00 in the report.
int64_t size_on_disk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

TEST(XLoad, EightJobsTwentyTimesWithStatusAt100HzAndScreenshots) {
  kavrix_test::XvfbServer server({200, 150, 24, 1});
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(kavrix_test::paint_root(server.name(), 0,
                                    [](int x, int y) { return kavrix_test::known_pixel(x, y); }),
            "");
  // The kavrix calls below are given no display, so this has to be in place before the first of
  // them.
  kavrix_test::ScopedDisplayEnv env(server.name());
  TempDir dir;
  {
    // The first job sets up what lives as long as the process (a sanitizer's
    // own helper thread, for one), so the snapshot comes after it.
    int32_t warm = 0;
    ASSERT_EQ(kavrix_start(dir.file("warm.mkv").c_str(), "{\"region\":{\"w\":32,\"h\":32}}", &warm),
              0);
    ASSERT_EQ(kavrix_stop(warm, nullptr), 0);
  }
  const kavrix_test::ProcessResources before = kavrix_test::take_process_resources();

  constexpr int kRounds = 20;
  int64_t polls = 0, shots = 0, stopped_jobs = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string paths[kavrix::MAX_JOBS];
    int32_t handles[kavrix::MAX_JOBS];
    int fps[kavrix::MAX_JOBS];
    bool gif[kavrix::MAX_JOBS];
    for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
      gif[i] = i == round % kavrix::MAX_JOBS;  // one GIF job per round, in a new slot each time
      // In round 0, job 0 is a GIF at 15 fps, job 1 an .mkv at 30 and job 2 an .mp4 at 25. The
      // rate is kept because the expected duration is divided by it.
      fps[i] = gif[i] ? 15 : (i % 2 ? 30 : 25);
      paths[i] = dir.file("r" + std::to_string(round) + "j" + std::to_string(i) +
                          (gif[i] ? ".gif" : i % 2 ? ".mkv" : ".mp4"));
      // Regions are 32 wide but start 16 apart, so neighbours overlap; the last spans x 112 to
      // 143, inside the 200-pixel screen.
      const std::string options = "{\"fps\":" + std::to_string(fps[i]) +
                                  (gif[i] ? ",\"gif\":true" : "") + ",\"region\":{\"x\":" +
                                  std::to_string(i * 16) + ",\"y\":8,\"w\":32,\"h\":32}}";
      handles[i] = 0;
      ASSERT_EQ(kavrix_start(paths[i].c_str(), options.c_str(), &handles[i]), 0)
          << kavrix_last_error();
      // A handle is its slot's index plus one, which is why the table is read at `handles[i] - 1`
      // below.
      EXPECT_EQ(handles[i], i + 1);  // every slot was free again
    }
    int32_t ninth = 0;
    // Must run while all eight jobs still hold their slots.
    EXPECT_EQ(kavrix_start(dir.file("ninth.mp4").c_str(), nullptr, &ninth), -3);
    EXPECT_STREQ(kavrix_last_error(), "maximum concurrent recording jobs reached (8)");

    // Poll every job every 10 ms, a screenshot every fifth tick, until each
    // job has a few frames.
    Polled last[kavrix::MAX_JOBS];
    int64_t counted[kavrix::MAX_JOBS] = {};
    for (int tick = 0;; ++tick) {
      // At least 21 ticks run even if the frames come at once, which gives five or more
      // screenshots a round.
      bool all_ready = tick >= 20;
      for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
        const char* status = nullptr;
        ASSERT_EQ(kavrix_status(handles[i], &status), 0);
        ++polls;
        Polled now;
        ASSERT_TRUE(parse_status(status, &now)) << status;
        // The worker marks its start once more when its capture loop
        // begins, so elapsed time only grows from the first frame on.
        if (counted[i] > 0) {
          EXPECT_GE(now.elapsed, last[i].elapsed);
        }
        EXPECT_GE(now.dropped, last[i].dropped);
        last[i] = now;
        counted[i] = kavrix::g_jobs[handles[i] - 1].frames.load();
        if (counted[i] < 3) all_ready = false;
      }
      if (tick % 5 == 0) {
        const char* report = nullptr;
        const std::string shot = dir.file("shot.png");
        ASSERT_EQ(kavrix_screenshot(shot.c_str(), "{\"region\":{\"x\":3,\"y\":5,\"w\":24,\"h\":24}}",
                                    &report),
                  0);
        ++shots;
        // `shots` runs on across rounds, so the 1st, 21st, 41st and so on are decoded, and the
        // others are checked by return code alone.
        if (shots % 20 == 1) {
          const kavrix_test::DecodedPng png = kavrix_test::decode_png(shot);
          ASSERT_TRUE(png.ok) << png.error;
          // The region starts at (3,5), so the image's first pixel is the screen's pixel there.
          const kavrix_test::Rgb p = kavrix_test::known_pixel(3, 5);
          EXPECT_EQ(png.rgba[0], p.r);
          EXPECT_EQ(png.rgba[1], p.g);
          EXPECT_EQ(png.rgba[2], p.b);
        }
      }
      if (all_ready) break;
      // 3000 ticks of 10 ms bound the wait at roughly half a minute or more, so a stalled job
      // fails instead of hanging.
      ASSERT_LT(tick, 3000) << "the jobs made no frames";
      kavrix_test::sleep_for_ms(10);
    }

    // Stop in an order that changes from round to round.
    for (int k = 0; k < kavrix::MAX_JOBS; ++k) {
      // 3 shares no factor with 8, so each job is stopped exactly once: round 0 goes 0, 3, 6, 1,
      // 4, 7, 2, 5 and round 1 begins at 1. A step of 2 would repeat some jobs and miss others.
      const int i = (k * 3 + round) % kavrix::MAX_JOBS;
      SCOPED_TRACE(paths[i]);
      const char* report = nullptr;
      ASSERT_EQ(kavrix_stop(handles[i], &report), 0);
      ++stopped_jobs;
      // The counters outlive the stop, but the next round takes the same slots, so they are read
      // here.
      const int64_t frames = kavrix::g_jobs[handles[i] - 1].frames.load();
      const int64_t dropped = kavrix::g_jobs[handles[i] - 1].dropped_frames.load();
      // The duration is the time line's: slots given up under load count.
      const int64_t slots = kavrix::g_jobs[handles[i] - 1].timeline_frames.load();
      char expected[2048];
      // The whole report is compared as text, field order and rounding included. 45 slots at 30
      // fps give a duration of 1.50, and 524288 bytes give a size of 0.50.
      std::snprintf(expected, sizeof expected,
                    "{\"output\":\"%s\",\"size_mb\":%.2f,\"duration_s\":%.2f,\"frames\":%lld,"
                    "\"dropped_frames\":%lld,\"source\":\"x11\"}",
                    paths[i].c_str(), static_cast<double>(size_on_disk(paths[i])) / 1048576.0,
                    static_cast<double>(slots) / fps[i], static_cast<long long>(frames),
                    static_cast<long long>(dropped));
      EXPECT_EQ(std::string(report), expected);
      EXPECT_GE(frames, 3);
      const char* status = nullptr;
      // Once stopped, a handle is refused by both status and a second stop.
      EXPECT_EQ(kavrix_status(handles[i], &status), -1);
      EXPECT_EQ(kavrix_stop(handles[i], nullptr), -1);
      EXPECT_FALSE(kavrix_test::file_exists(paths[i] + ".tmp.mp4"));
      const auto probed = kavrix_test::probe_media(paths[i]);
      ASSERT_TRUE(probed.ok) << probed.error;
      ASSERT_NE(probed.video(), nullptr);
      if (gif[i]) {
        EXPECT_EQ(probed.video()->codec, "gif");
      } else {
        // Each counted frame must be one packet in the file. GIFs are held only to their codec.
        EXPECT_EQ(probed.video()->packets, frames);
        EXPECT_EQ(probed.video()->width, 32);
        // An audio stream is expected although the options ask for none.
        EXPECT_NE(probed.audio(), nullptr);
      }
    }
  }
  for (const auto& slot : kavrix::g_jobs) EXPECT_EQ(slot.in_use, 0);
  const kavrix_test::ProcessResources after = kavrix_test::settle_to(before);
  EXPECT_EQ(kavrix_test::new_fds(before, after), "");
  EXPECT_EQ(after.threads, before.threads) << before.thread_names << " -> " << after.thread_names;
  // The server is still running, so it belongs to both snapshots.
  EXPECT_EQ(after.children, before.children);
  std::printf("[ figures  ] %lld jobs stopped, %lld status polls, %lld screenshots; fds %zu -> %zu, "
              "threads %d -> %d, children %zu -> %zu\n",
              static_cast<long long>(stopped_jobs), static_cast<long long>(polls),
              static_cast<long long>(shots), before.fds.size(), after.fds.size(), before.threads,
              after.threads, before.children.size(), after.children.size());
}

}  // namespace
