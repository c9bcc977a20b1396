// kavrix_start, kavrix_status and kavrix_stop: argument checks, the job
// table, codes and messages. No exception leaves this file.
#include "api/recording_control.h"

#include "api/record_module.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/capture_options.h"
#include "x11/capture_area.h"
#include "x11/display_info.h"
#include "x11/x_connection.h"
#include "common/file_size.h"
#include "record/job_table.h"
#include "kavrix.h"
#include "common/last_error.h"
#include "common/monotonic_clock.h"
#include "common/reports.h"

namespace kavrix {

WorkerSpawner g_worker_spawner = &pthread_create;

double elapsed_seconds(int64_t start_ms, int64_t now) {
  if (start_ms <= 0) return 0.0;
  const double seconds = static_cast<double>(now - start_ms) / 1000.0;
  return seconds < 0.0 ? 0.0 : seconds;
}

namespace {

// The worker's own message when it failed, else null. The worker writes
// error_text before its release store of `finished`, or of `write_failed`
// when a write failed while it records on (and then never again), so the
// text is only read after an acquire load has seen one of those stores.
const char* worker_error(const RecordingJob& job) {
  if (job.write_failed.load(std::memory_order_acquire) == 0 &&
      job.finished.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  return job.error_text[0] ? job.error_text : nullptr;
}

// How long kavrix_stop lets a worker take to see the stop request before it
// assumes the worker waits on an X server that stopped answering: Xlib has no
// time-out of its own.
constexpr int64_t kStopGraceMs = 2000;

// Joins the worker; when it has not ended in time, wakes it out of its X
// connection first. A worker that is merely slow (a long GIF conversion)
// has closed its connection by then, and is simply waited for. A worker
// still trying to connect gives that up at once.
void join_worker(RecordingJob& job) {
  wake_worker(job);
  const int64_t grace_ms = kStopGraceMs + 1000 / (job.options.fps > 0 ? job.options.fps : 1);
  (void)wait_for_worker_or_wake_it(job, grace_ms);
  pthread_join(job.thread, nullptr);
}

// The worker starts with every signal blocked, so the host's handlers run on
// the host's own threads; the caller's mask is put back at once.
int spawn_worker(RecordingJob& job, RecordThread entry) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int rc = g_worker_spawner(&job.thread, nullptr, entry, &job);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}

// A live job of this process that writes the file a new job at
// `output_path` would write (its output, or a GIF job's intermediate file),
// else null. A new GIF job's own intermediate file is made under a fresh
// name, which no other file can have.
const RecordingJob* job_sharing_output(const char* output_path) {
  char real[kJobRealPathSize];
  if (!real_file_name(output_path, real, sizeof real)) return nullptr;
  return job_writing(real);
}

// The live job that `handle` names in this process. A job that another
// process started (this one is a child forked after the start) is only
// forgotten here: its worker, its file and the connection it shares with
// that process are none of this one's, so nothing is woken, shut down or
// joined. Sets the message and gives null otherwise, with the code of the
// controls in `*code` (where given).
RecordingJob* own_job(int32_t handle, int32_t* code = nullptr) {
  RecordingJob* record = lookup_job(handle);
  if (!record) {
    set_last_error("invalid job handle %d", handle);
    if (code) *code = KAVRIX_E_ARGUMENT;
    return nullptr;
  }
  if (job_is_foreign(*record)) {
    set_last_error("job %d belongs to another process (pid %ld)", handle,
                   static_cast<long>(record->owner));
    forget_foreign_job(*record);
    if (code) *code = KAVRIX_E_OTHER_PROCESS;
    return nullptr;
  }
  return record;
}

int32_t start(const char* output_path, const char* options_json, int32_t* job) {
  if (!job) {
    set_last_error(output_path && output_path[0] ? "job pointer is NULL"
                                                 : "output path cannot be empty");
    return -1;
  }
  CaptureOptions options;
  parse_options(options_json, &options);
  if (options.gif) options.replay_s = 0;
  // A replay job may record into memory alone.
  if (!output_path || (!output_path[0] && options.replay_s == 0)) {
    set_last_error("output path cannot be empty");
    return -1;
  }
  if (!output_path_fits(output_path, options.gif != 0)) {
    set_last_error("output path too long");
    return -1;
  }
  // A quality that cannot be had is refused, rather than recorded at
  // another one.
  if (char why[kJobErrorSize]; quality_options_error(options, output_path, why, sizeof why)) {
    set_last_error("%s", why);
    return KAVRIX_E_ARGUMENT;
  }
  if (const RecordingJob* other = job_sharing_output(output_path)) {
    set_last_error("output '%s' is already being recorded by job %d", output_path, other->handle);
    return -1;
  }
  int32_t width = kHeadlessWidth, height = kHeadlessHeight, refresh = kRefreshHz;
  {
    // The test pattern asks no server.
    XConnectionPtr conn = options.test_pattern ? nullptr : open_time_limited_connection();
    if (display_info_on(conn.get(), options.display_index, &width, &height, &refresh) != 0) {
      set_last_error("display index %d out of range", options.display_index);
      return -2;
    }
    // A monitor becomes a region of the screen, relative to the monitor; a
    // window's size is its inside's, and its region stays in the window's
    // pixels, which the worker follows.
    const CaptureArea area = choose_capture_area(conn.get(), options, width, height);
    // A monitor or window that is not there is refused before any file is
    // made; a window only when the pattern was not asked for.
    if (area.monitor_asked && !area.monitor_found) {
      set_no_monitor_error(options, area);
      return -2;
    }
    if (area.window_asked && !area.window_found && !options.test_pattern) {
      set_no_window_error(area);
      return -2;
    }
    if (area.monitor_found) {
      options.region_x = static_cast<int32_t>(static_cast<int64_t>(options.region_x) + area.x);
      options.region_y = static_cast<int32_t>(static_cast<int64_t>(options.region_y) + area.y);
    }
    // The job keeps the monitor taken, for its stop report: its index and
    // name, or index -1 and no name for the whole screen. A window wins over
    // a monitor, which the report then leaves out as a screenshot's does.
    if (area.monitor_asked) {
      options.monitor_index = area.monitor_found ? area.monitor_index : -1;
      std::memcpy(options.monitor_name, area.monitor_name, sizeof options.monitor_name);
    } else {
      options.has_monitor = 0;
    }
    width = area.width;
    height = area.height;
  }
  char module_error[kJobErrorSize] = {};
  const RecordModule* module = record_module(module_error, sizeof module_error);
  if (!module) {
    set_last_error("%s", module_error);
    return -4;
  }
  const RecordThread entry = module->record_thread;
  const int slot = find_free_slot();
  if (slot < 0) {
    set_last_error("maximum concurrent recording jobs reached (%d)", MAX_JOBS);
    return -3;
  }
  fill_job(slot, options, output_path, width, height);
  RecordingJob& record = g_jobs[slot];
  if (spawn_worker(record, entry) != 0) {
    set_last_error("failed to create recording thread");
    if (record.temp_path[0]) (void)unlink(record.temp_path);
    record.in_use = 0;
    return -4;
  }
  record.has_thread = 1;
  *job = record.handle;
  return 0;
}

int32_t status(int32_t job, const char** out_json) {
  if (!out_json) {
    set_last_error("out_json pointer is NULL");
    return -1;
  }
  RecordingJob* record = own_job(job);
  if (!record) return -1;
  bool paused = false;
  int64_t recorded = 0;
  {
    std::lock_guard<std::mutex> lock(record->control_mutex);
    paused = record->paused;
    recorded = recorded_ms_locked(*record, now_ms());
  }
  const double elapsed = static_cast<double>(recorded) / 1000.0;
  const char* measured = record->options.gif ? record->temp_path : record->output_path;
  format_status_report(record->status_json, sizeof record->status_json, elapsed,
                       measured[0] ? file_size_of(measured) : 0, record->dropped_frames.load(),
                       worker_error(*record), paused,
                       record->options.replay_s > 0 ? std::max<int64_t>(record->replay_bytes.load(), 0)
                                                    : -1,
                       record->frames.load(), record->gif_percent.load());
  *out_json = record->status_json;
  return 0;
}

int32_t stop(int32_t job, const char** out_json) {
  RecordingJob* record = own_job(job);
  if (!record) return -1;
  record->stop_requested.store(1);
  {
    // A paused worker wakes to the stop.
    std::lock_guard<std::mutex> lock(record->control_mutex);
    record->control_cv.notify_all();
  }
  if (record->has_thread) {
    join_worker(*record);
    record->thread = pthread_t{};
    record->has_thread = 0;
  }
  const int64_t frames = record->frames.load();
  const double duration = static_cast<double>(record->timeline_frames.load()) /
                          static_cast<double>(record->options.fps);
  const CaptureOptions& o = record->options;
  const ShotTarget target{o.has_monitor != 0, o.monitor_name[0] ? o.monitor_name : nullptr,
                          o.monitor_index, o.window_asked != 0, o.window, nullptr, o.region_x,
                          o.region_y};
  const bool targeted = o.has_monitor || o.window_asked;
  int64_t marks = 0;
  {
    std::lock_guard<std::mutex> lock(record->control_mutex);
    marks = static_cast<int64_t>(record->marks.size());
    record->replay.reset();
  }
  format_stop_report(record->result_json, sizeof record->result_json, record->output_path,
                     record->output_path[0] ? file_size_of(record->output_path) : 0, duration,
                     frames, record->dropped_frames.load(), record->grabbed_screen.load(),
                     worker_error(*record), targeted ? &target : nullptr, record->width,
                     record->height, record->pattern_frames.load(), marks,
                     SoundOutcome{record->sound_state == kSoundCaptured  ? "captured"
                                  : record->sound_state == kSoundSilent ? "silent"
                                                                        : nullptr,
                                  record->audio_error});
  if (out_json) *out_json = record->result_json;
  record->in_use = 0;
  return 0;
}

// The job for a control call: live, of this process, still recording.
// Sets the message and gives the code otherwise.
int32_t controlled_job(int32_t handle, RecordingJob** out) {
  int32_t code = 0;
  RecordingJob* record = own_job(handle, &code);
  if (!record) return code;
  if (record->finished.load(std::memory_order_acquire) != 0 ||
      record->write_failed.load(std::memory_order_acquire) != 0) {
    set_last_error("job %d is not recording", handle);
    return KAVRIX_E_NOT_RUNNING;
  }
  *out = record;
  return 0;
}

int32_t pause_or_resume(int32_t handle, bool pause) {
  RecordingJob* record = nullptr;
  if (const int32_t rc = controlled_job(handle, &record)) return rc;
  std::lock_guard<std::mutex> lock(record->control_mutex);
  if (record->paused == pause) {
    set_last_error(pause ? "job %d is already paused" : "job %d is not paused", handle);
    return KAVRIX_E_STATE;
  }
  const int64_t now = now_ms();
  if (pause) {
    record->pause_began_ms = now;
  } else {
    record->paused_total_ms += now - record->pause_began_ms;
    record->pause_began_ms = 0;
  }
  record->paused = pause;
  record->control_cv.notify_all();
  return 0;
}

// `title` cut to at most kMaxMarkTitle bytes, at a character's start.
std::string mark_title(const char* title) {
  std::size_t n = std::strlen(title);
  if (n > kMaxMarkTitle) {
    n = kMaxMarkTitle;
    while (n > 0 && (static_cast<unsigned char>(title[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(title, n);
}

int32_t mark(int32_t handle, const char* title) {
  if (!title || !title[0]) {
    set_last_error(title ? "mark title cannot be empty" : "title pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  RecordingJob* record = nullptr;
  if (const int32_t rc = controlled_job(handle, &record)) return rc;
  std::lock_guard<std::mutex> lock(record->control_mutex);
  if (record->marks.size() >= kMaxMarks) {
    set_last_error("job %d has %zu marks already", handle, kMaxMarks);
    return KAVRIX_E_ARGUMENT;
  }
  record->marks.push_back({recorded_ms_locked(*record, now_ms()), mark_title(title)});
  return 0;
}

int32_t save_replay(int32_t handle, const char* path, const char** out_json) {
  if (!path || !path[0]) {
    set_last_error(path ? "replay path cannot be empty" : "path pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  RecordingJob* record = nullptr;
  if (const int32_t rc = controlled_job(handle, &record)) return rc;
  if (record->options.replay_s <= 0) {
    set_last_error("job %d keeps no replay (start it with \"replay_s\")", handle);
    return KAVRIX_E_NO_REPLAY;
  }
  char module_error[kJobErrorSize] = {};
  const RecordModule* module = record_module(module_error, sizeof module_error);
  if (!module) {
    set_last_error("%s", module_error);
    return KAVRIX_E_NOT_RUNNING;
  }
  char error[kJobErrorSize] = {};
  char report[kReportSize] = {};
  const int32_t rc = module->save_replay(*record, path, report, sizeof report, error, sizeof error);
  if (rc != 0) {
    set_last_error("%s", error);
    return rc;
  }
  std::memcpy(record->replay_json, report, sizeof report);
  if (out_json) *out_json = record->replay_json;
  return 0;
}

}  // namespace

}  // namespace kavrix

extern "C" {

KAVRIX_API int32_t kavrix_start(const char* output_path, const char* options_json,
                                int32_t* job) {
  try {
    return kavrix::start(output_path, options_json, job);
  } catch (...) {
    kavrix::set_last_error("failed to create recording thread");
    return -4;
  }
}

KAVRIX_API int32_t kavrix_status(int32_t job, const char** out_json) {
  return kavrix::status(job, out_json);
}

KAVRIX_API int32_t kavrix_stop(int32_t job, const char** out_json) {
  return kavrix::stop(job, out_json);
}

KAVRIX_API int32_t kavrix_pause(int32_t job) { return kavrix::pause_or_resume(job, true); }

KAVRIX_API int32_t kavrix_resume(int32_t job) { return kavrix::pause_or_resume(job, false); }

KAVRIX_API int32_t kavrix_mark(int32_t job, const char* title) {
  try {
    return kavrix::mark(job, title);
  } catch (...) {
    kavrix::set_last_error("out of memory");
    return KAVRIX_E_MEMORY;
  }
}

KAVRIX_API int32_t kavrix_save_replay(int32_t job, const char* path, const char** out_json) {
  try {
    return kavrix::save_replay(job, path, out_json);
  } catch (...) {
    kavrix::set_last_error("out of memory");
    return KAVRIX_E_MEMORY;
  }
}

}  // extern "C"
