#include "record/recording_worker.h"

#include <unistd.h>

#include <cstdio>

#include "record/capture_loop.h"
#include "record/gif_conversion.h"
#include "record/job_table.h"
#include "record/mp4_finishing.h"
#include "common/monotonic_clock.h"
#include "x11/x_connection.h"

namespace kavrix {

OutputSettings output_settings_for(const RecordingJob& job) {
  return OutputSettings{job.width, job.height, job.options.fps,
                        static_cast<int64_t>(job.options.bitrate_kbps) * 1000,
                        job.options.gif == 0};
}

namespace {

void record(RecordingJob& job) {
  const bool gif = job.options.gif != 0;
  const char* target = gif ? job.temp_path : job.output_path;

  MediaOutput output;
  if (!output.open(target, output_settings_for(job), job.error_text, sizeof job.error_text)) {
    job.running.store(0);
    job.finished.store(1, std::memory_order_release);  // after error_text
    return;
  }

  XConnectionPtr display;
  run_capture_loop(job, output, display);
  output.close();
  display.reset();
  retire_x_socket(job);
  // The file stays as written; the report tells what went wrong (a failure
  // while recording was shown at once, one of the close is shown now).
  if (const char* failure = output.write_error()) {
    if (job.write_failed.load() == 0) {
      std::snprintf(job.error_text, sizeof job.error_text, "%s", failure);
    }
  } else if (output.fragmented() && !gif) {
    // Fragments kept the file playable while it grew; now it becomes a
    // regular one. Where that fails, the fragmented file stays, whole and
    // playable. (An intermediate file for a GIF is read once and deleted,
    // so it stays as written.)
    (void)finish_fragmented_file(target, output.output_format(), output.audio_frame_samples(),
                                 output.file_identity());
  }

  if (gif) {
    // Converted after a write error too, so that the GIF holds what the
    // intermediate file does; the write error is the one reported.
    char conversion_error[sizeof job.error_text] = {};
    if (run_gif_conversion(job.temp_path, job.output_path, job.options.fps, conversion_error,
                           sizeof conversion_error) != 0 &&
        job.error_text[0] == '\0') {
      std::snprintf(job.error_text, sizeof job.error_text, "%s", conversion_error);
    }
    (void)unlink(job.temp_path);
  }

  const int64_t end = now_ms();
  job.running.store(0);
  job.finished.store(1, std::memory_order_release);  // after error_text
  job.end_ms.store(end);
}

}  // namespace

void* linux_record_thread(void* arg) {
  RecordingJob& job = *static_cast<RecordingJob*>(arg);
  job.running.store(1);
  job.frames.store(0);
  job.dropped_frames.store(0);
  job.start_ms.store(now_ms());
  {
    WorkerWake wake(job);
    try {
      record(job);
    } catch (...) {
      // Only allocation can throw here, during setup or the GIF arguments.
      // A write failure already shown stays the report's error.
      if (job.write_failed.load() == 0) {
        std::snprintf(job.error_text, sizeof job.error_text, "recording failed: out of memory");
      }
      retire_x_socket(job);
      if (job.options.gif) (void)unlink(job.temp_path);
      job.running.store(0);
      job.finished.store(1, std::memory_order_release);  // after error_text
    }
  }
  mark_worker_ended(job);
  return nullptr;
}

}  // namespace kavrix
