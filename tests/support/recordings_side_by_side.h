// Independent recordings run side by side: the calling thread starts them one
// after another, watches them record, and stops each one as soon as it has
// what it was started for, so the recording time overlaps while every call
// into the library still comes from one thread, one call at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/job_table.h"

namespace kavrix_test {

struct SideBySideRecording {
  // What to record: a job on `path` with `options`, stopped once it has
  // encoded `frames` pictures, or once its worker has ended on its own.
  std::string path;
  std::string options;
  int64_t frames = 0;

  // What happened.
  int32_t start_code = -100;      // kavrix_start's return; the rest is empty unless 0
  std::string start_error;        // kavrix_last_error() after a failed start
  bool got_frames = false;        // it had encoded `frames` pictures when it was stopped
  bool ended_on_its_own = false;  // its worker had ended before `frames` (a setup failure)
  bool timed_out = false;         // neither, within the time allowed; stopped all the same
  int32_t stop_code = -100;       // kavrix_stop's return
  std::string report;             // the stop report, copied
  int64_t timeline = 0;           // slots up to the last picture's, read after the stop
};

// Runs `recordings` in their order with at most `at_once` (1 to
// kavrix::MAX_JOBS) recording towards their pictures at a time, and never
// more jobs alive than the library takes. One that is through is stopped
// after the next ones waiting have started, so that its stop (which
// finishes the file, or converts a GIF) overlaps their recording: with
// `at_once` 1 each recording overlaps the stop of the one before. Each one
// is given `timeout_ms` from its own start. Every job started here is
// stopped before this returns.
void record_side_by_side(std::vector<SideBySideRecording>& recordings,
                         int at_once = kavrix::MAX_JOBS, int64_t timeout_ms = 120000);

}  // namespace kavrix_test
