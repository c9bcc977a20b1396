#include "recordings_side_by_side.h"

#include <algorithm>
#include <cstddef>

#include "common/monotonic_clock.h"
#include "kavrix.h"
#include "recording_jobs.h"

namespace kavrix_test {

namespace {

struct Live {
  std::size_t index;  // into the recordings
  int32_t handle;
  int64_t deadline_ms;
};

// Whether the job is through, noting how in `r`.
bool through(SideBySideRecording& r, const Live& live) {
  const kavrix::RecordingJob& job = kavrix::g_jobs[live.handle - 1];
  // Once the worker has ended, its count is final.
  const bool ended = job.finished.load() != 0;
  r.got_frames = job.frames.load() >= r.frames;
  r.ended_on_its_own = ended && !r.got_frames;
  r.timed_out = !r.got_frames && !r.ended_on_its_own && kavrix::now_ms() > live.deadline_ms;
  return r.got_frames || r.ended_on_its_own || r.timed_out;
}

// Stops the job and keeps what the stop leaves in its slot, before a new
// job can take the slot over.
void stop_and_keep(SideBySideRecording& r, int32_t handle) {
  const char* report = nullptr;
  r.stop_code = kavrix_stop(handle, &report);
  r.report = report ? report : "";
  r.timeline = kavrix::g_jobs[handle - 1].timeline_frames.load();
}

}  // namespace

void record_side_by_side(std::vector<SideBySideRecording>& recordings, int at_once,
                         int64_t timeout_ms) {
  at_once = std::clamp(at_once, 1, kavrix::MAX_JOBS);
  std::vector<Live> live;
  std::size_t next = 0;
  while (next < recordings.size() || !live.empty()) {
    // The first job that is through, if any, is stopped in this round.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t first_through = kNone;
    int recording = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (!through(recordings[live[i].index], live[i])) {
        ++recording;
      } else if (first_through == kNone) {
        first_through = i;
      }
    }
    // The next ones waiting start before a stop, so that the stop (which
    // finishes the file, or converts a GIF) overlaps their recording.
    while (next < recordings.size() && recording < at_once &&
           static_cast<int>(live.size()) < kavrix::MAX_JOBS) {
      SideBySideRecording& r = recordings[next];
      int32_t handle = 0;
      r.start_code = kavrix_start(r.path.c_str(), r.options.c_str(), &handle);
      if (r.start_code == 0) {
        live.push_back({next, handle, kavrix::now_ms() + timeout_ms});
        ++recording;
      } else {
        r.start_error = kavrix_last_error();
      }
      ++next;
    }
    if (first_through != kNone) {
      stop_and_keep(recordings[live[first_through].index], live[first_through].handle);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(first_through));
    } else if (!live.empty()) {
      sleep_for_ms(2);
    }
  }
}

}  // namespace kavrix_test
