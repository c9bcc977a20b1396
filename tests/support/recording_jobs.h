// Helpers for tests that drive recording jobs through the exported functions.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/job_table.h"
#include "kavrix.h"
#include "common/monotonic_clock.h"
#include "api/recording_control.h"
#include "wait_until.h"

namespace kavrix_test {

inline void sleep_for_ms(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Waits until the job has encoded at least `frames` frames (or its worker
// has ended); false after `timeout_ms`.
inline bool wait_for_frames(int32_t handle, int64_t frames, int64_t timeout_ms = 30000) {
  const kavrix::RecordingJob& job = kavrix::g_jobs[handle - 1];
  wait_until([&] { return job.frames.load() >= frames || job.finished.load(); },
             std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(2));
  return job.frames.load() >= frames;
}

// Waits until the job's worker has ended on its own (a setup failure).
inline bool wait_for_finished(int32_t handle, int64_t timeout_ms = 30000) {
  const kavrix::RecordingJob& job = kavrix::g_jobs[handle - 1];
  return wait_until([&] { return job.finished.load() != 0; },
                    std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(2));
}

// Starts a job for every one of `paths` with the same options (as many at
// once as there are slots, at the most) and waits until each has encoded at
// least `frames` frames. Gives their handles, 0 where a start failed (a test
// failure, as is a job that does not reach `frames`).
inline std::vector<int32_t> start_jobs_together(const std::vector<std::string>& paths,
                                                const char* options, int64_t frames,
                                                int64_t timeout_ms = 30000) {
  std::vector<int32_t> jobs(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(kavrix_start(paths[i].c_str(), options, &jobs[i]), 0)
        << paths[i] << ": " << kavrix_last_error();
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (jobs[i] != 0) {
      EXPECT_TRUE(wait_for_frames(jobs[i], frames, timeout_ms)) << paths[i];
    }
  }
  return jobs;
}

// Stops every job still in use; for fixtures, so that one failing test does
// not leave slots taken for the next.
inline void stop_all_jobs() {
  for (int i = 0; i < kavrix::MAX_JOBS; ++i) {
    if (kavrix::g_jobs[i].in_use) kavrix_stop(kavrix::g_jobs[i].handle, nullptr);
  }
}

// A worker spawner whose threads hold back until released, or until their
// job's stop is requested: a window before the worker's first step.
class HeldWorkers {
 public:
  HeldWorkers() {
    released() = false;
    kavrix::g_worker_spawner = &spawn;
  }
  ~HeldWorkers() {
    release();
    kavrix::g_worker_spawner = &pthread_create;
  }
  static void release() { released() = true; }

 private:
  struct Start {
    void* (*fn)(void*);
    void* arg;
  };
  static std::atomic<bool>& released() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static void* held(void* p) {
    Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    auto* job = static_cast<kavrix::RecordingJob*>(start.arg);
    while (!released().load() && !job->stop_requested.load()) sleep_for_ms(1);
    return start.fn(start.arg);
  }
  static int spawn(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                   void* arg) {
    auto* start = new Start{fn, arg};
    const int rc = pthread_create(thread, attr, &held, start);
    if (rc != 0) delete start;
    return rc;
  }
};

}  // namespace kavrix_test
