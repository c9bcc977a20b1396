// One long run of everything a host does with the library, for checks that
// nothing stays behind afterwards: screenshots that succeed and fail, and
// recordings into MP4, Matroska and GIF, into a name no container knows, into
// a missing directory and a refused start. Each outcome is checked on the way.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/job_table.h"
#include "kavrix.h"
#include "media_probe.h"
#include "process_resources.h"
#include "recording_jobs.h"

namespace kavrix_test {

struct WorkloadCounts {
  int screenshots = 0, screenshots_failed = 0;
  int cycles = 0, starts_refused = 0;
  int videos = 0, gifs = 0, empty_jobs = 0;
  std::vector<std::string> files;  // what the run means to leave in its directory
};

enum class CycleKind { mp4, mkv, gif, unknown_extension, missing_directory };

inline bool stop_report_says(const std::string& report, int64_t frames, int64_t size_bytes) {
  char tail[128];
  std::snprintf(tail, sizeof tail, "\"size_mb\":%.2f,", static_cast<double>(size_bytes) / 1048576.0);
  char count[64];
  std::snprintf(count, sizeof count, "\"frames\":%lld,", static_cast<long long>(frames));
  return report.find(tail) != std::string::npos && report.find(count) != std::string::npos;
}

inline int64_t size_on_disk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// One screenshot; every fourth goes to a missing directory (-4) and every
// 25th asks for a screen that does not exist (-2).
inline void workload_screenshot(const std::string& dir, int n, WorkloadCounts* counts) {
  const char* options = "{\"region\":{\"x\":4,\"y\":4,\"w\":64,\"h\":64}}";
  ++counts->screenshots;
  if (n % 25 == 24) {
    EXPECT_EQ(kavrix_screenshot((dir + "/bad-screen.png").c_str(), "{\"display\":7}", nullptr), -2);
    ++counts->screenshots_failed;
    return;
  }
  if (n % 4 == 3) {
    const std::string path = dir + "/missing/shot.png";
    EXPECT_EQ(kavrix_screenshot(path.c_str(), options, nullptr), -4);
    EXPECT_EQ(std::string(kavrix_last_error()), "failed to write PNG file '" + path +
                                                    "': rc -2 (No such file or directory)");
    ++counts->screenshots_failed;
    return;
  }
  const std::string name = "shot" + std::to_string(n % 3) + ".png";  // overwritten again and again
  const char* report = nullptr;
  EXPECT_EQ(kavrix_screenshot((dir + "/" + name).c_str(), options, &report), 0)
      << kavrix_last_error();
  if (report) {
    EXPECT_NE(std::strstr(report, "\"width\":64,\"height\":64,"), nullptr) << report;
  }
  if (n < 3) counts->files.push_back(name);
}

// One start/status/stop cycle of the given kind, with `shots` screenshots
// taken while the job runs.
inline void workload_cycle(const std::string& dir, int n, CycleKind kind, int shots, int* shot_no,
                           WorkloadCounts* counts) {
  ++counts->cycles;
  std::string name, options = "{\"fps\":30,\"region\":{\"w\":64,\"h\":64}}";
  switch (kind) {
    case CycleKind::mp4: name = "c" + std::to_string(n) + ".mp4"; break;
    case CycleKind::mkv: name = "c" + std::to_string(n) + ".mkv"; break;
    case CycleKind::gif:
      name = "c" + std::to_string(n) + ".gif";
      options = "{\"fps\":15,\"gif\":true,\"region\":{\"w\":32,\"h\":32}}";
      break;
    case CycleKind::unknown_extension: name = "c" + std::to_string(n) + ".nosuchformat"; break;
    case CycleKind::missing_directory: name = "missing/c" + std::to_string(n) + ".mp4"; break;
  }
  const std::string path = dir + "/" + name;
  SCOPED_TRACE(name);

  if (kind == CycleKind::missing_directory) {
    // A start refused outright as well: a screen that does not exist.
    int32_t unused = 77;
    EXPECT_EQ(kavrix_start(path.c_str(), "{\"display\":9}", &unused), -2);
    EXPECT_EQ(unused, 77);
    ++counts->starts_refused;
  }
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), options.c_str(), &job), 0) << kavrix_last_error();
  const bool records = kind == CycleKind::mp4 || kind == CycleKind::mkv || kind == CycleKind::gif;
  for (int i = 0; i < shots; ++i) {
    const char* status = nullptr;
    EXPECT_EQ(kavrix_status(job, &status), 0);
    workload_screenshot(dir, (*shot_no)++, counts);
  }
  if (records) {
    EXPECT_TRUE(wait_for_frames(job, 2));
  } else {
    EXPECT_TRUE(wait_for_finished(job));
  }
  const char* status = nullptr;
  EXPECT_EQ(kavrix_status(job, &status), 0);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  const std::string stopped = report ? report : "";
  const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
  EXPECT_FALSE(file_exists(path + ".tmp.mp4"));
  if (!records) {
    EXPECT_FALSE(file_exists(path));
    EXPECT_TRUE(stop_report_says(stopped, 0, 0)) << stopped;
    ++counts->empty_jobs;
    return;
  }
  EXPECT_GE(frames, 2);
  EXPECT_TRUE(stop_report_says(stopped, frames, size_on_disk(path))) << stopped;
  counts->files.push_back(name);
  if (kind == CycleKind::gif) {
    const std::vector<uint8_t> head = file_head(path, 6);
    EXPECT_EQ(std::string(head.begin(), head.end()), "GIF89a");
    ++counts->gifs;
  } else {
    const ProbedFile probed = probe_media(path);
    EXPECT_TRUE(probed.ok) << probed.error;
    if (probed.video()) {
      EXPECT_EQ(probed.video()->packets, frames);
    }
    ++counts->videos;
  }
}

// `cycles` cycles spread evenly over the five kinds, and `screenshots`
// screenshots spread over them.
inline WorkloadCounts run_mixed_workload(const std::string& dir, int screenshots, int cycles) {
  WorkloadCounts counts;
  const CycleKind kinds[] = {CycleKind::mp4, CycleKind::mkv, CycleKind::gif,
                             CycleKind::unknown_extension, CycleKind::missing_directory};
  int shot_no = 0;
  for (int n = 0; n < cycles; ++n) {
    const int due = (n + 1) * screenshots / cycles - shot_no;
    workload_cycle(dir, n, kinds[n % 5], due, &shot_no, &counts);
    if (::testing::Test::HasFatalFailure()) break;
  }
  while (shot_no < screenshots) workload_screenshot(dir, shot_no++, &counts);
  return counts;
}

// Warms up (the first connection and the first encoder set up state that
// lives as long as the process), takes a snapshot, runs the workload and
// checks that descriptors, sockets, threads and children are those of the
// snapshot again and that the directory holds only what was named.
inline void expect_workload_leaves_nothing(const std::string& dir, int screenshots, int cycles) {
  {
    SCOPED_TRACE("warm-up");
    ASSERT_EQ(mkdir((dir + "/warm").c_str(), 0755), 0);
    WorkloadCounts warm = run_mixed_workload(dir + "/warm", 5, 5);
    ASSERT_FALSE(::testing::Test::HasFailure());
    (void)warm;
  }
  const ProcessResources before = take_process_resources();
  const WorkloadCounts counts = run_mixed_workload(dir, screenshots, cycles);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(counts.screenshots, screenshots);
  EXPECT_EQ(counts.cycles, cycles);
  EXPECT_EQ(counts.videos + counts.gifs + counts.empty_jobs, cycles);

  const ProcessResources after = settle_to(before);
  EXPECT_EQ(new_fds(before, after), "") << "descriptors opened and never closed";
  EXPECT_EQ(after.fds.size(), before.fds.size());
  EXPECT_EQ(after.sockets(), before.sockets()) << "X connections or other sockets left open";
  EXPECT_EQ(after.threads, before.threads) << "threads left running";
  EXPECT_EQ(after.children, before.children) << "child processes left";
  EXPECT_TRUE(after.zombies.empty()) << after.zombies.size() << " zombies";
  EXPECT_EQ(after.shm_segments, before.shm_segments) << "shared-memory segments left";
  EXPECT_EQ(after.shm_mappings, before.shm_mappings) << "shared memory left mapped";
  for (const auto& slot : kavrix::g_jobs) EXPECT_EQ(slot.in_use, 0);

  std::vector<std::string> expected = counts.files;
  expected.push_back("warm");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_directory(dir), expected);  // no ".tmp.mp4", nothing else
  EXPECT_EQ(list_directory(dir + "/warm").size(), 6u);  // 3 shots, mp4, mkv, gif

  std::printf("[ figures  ] %d screenshots (%d failing on purpose), %d cycles (%d videos, %d GIFs, "
              "%d without a file, %d refused starts); fds %zu -> %zu, sockets %d -> %d, threads "
              "%d -> %d, children %zu -> %zu, zombies %zu, shm segments %d -> %d\n",
              counts.screenshots, counts.screenshots_failed, counts.cycles, counts.videos,
              counts.gifs, counts.empty_jobs, counts.starts_refused, before.fds.size(),
              after.fds.size(), before.sockets(), after.sockets(), before.threads, after.threads,
              before.children.size(), after.children.size(), after.zombies.size(),
              before.shm_segments, after.shm_segments);
}

}  // namespace kavrix_test
