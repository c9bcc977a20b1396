// The fixed table of recording jobs: one record per slot, shared between the
// caller's thread and the slot's worker thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/capture_options.h"
#include "common/reports.h"

namespace kavrix {

constexpr int MAX_JOBS = 8;
constexpr std::size_t kMaxMarks = 1000;
constexpr std::size_t kMaxMarkTitle = 255;

class ReplayBuffer;

constexpr int32_t kSoundNotAsked = 0;
constexpr int32_t kSoundCaptured = 1;
constexpr int32_t kSoundSilent = 2;

// A chapter mark: where it lies on the recorded time line, and its title.
struct JobMark {
  int64_t at_ms;
  std::string title;
};
constexpr std::size_t kJobPathSize = 1024;
constexpr std::size_t kJobErrorSize = 256;
// A GIF job's intermediate file: the output name, a dot, random letters
// (kFreshNameLetters) and this suffix, made anew by kavrix_start.
constexpr char kGifTempSuffix[] = ".tmp.mp4";
constexpr int32_t kMinEncodedExtent = 16;
// Room for a real path as realpath() gives it (PATH_MAX).
constexpr std::size_t kJobRealPathSize = 4096;

// Written by kavrix_start before the worker exists and then fixed: handle,
// owner, options, the paths and their real names, width, height. Touched by
// the caller's thread only: in_use, thread, has_thread, status_json,
// result_json. Written by the worker only: running, finished, the clock
// marks, the counters, error_text. The fields both threads touch while the
// worker runs are atomic, each with one writer.
struct RecordingJob {
  int32_t handle = 0;
  // Atomic, since kavrix_status may look up a GIF job whose kavrix_stop
  // waits in another thread for the conversion (which frees the slot).
  std::atomic<int32_t> in_use{0};
  // The process that started the job. After fork() a child holds a copy of
  // the record but neither the worker nor a say over the descriptors it
  // shares with the parent: there the job is foreign (see job_is_foreign).
  pid_t owner = 0;
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> stop_requested{0};
  std::atomic<int32_t> finished{0};
  pthread_t thread{};
  int32_t has_thread = 0;
  char output_path[kJobPathSize] = {};
  char temp_path[kJobPathSize] = {};
  // The files the job writes, as real names (see real_file_name): the
  // output, and for a GIF job its intermediate file; empty where the folder
  // could not be resolved.
  char real_output[kJobRealPathSize] = {};
  char real_temp[kJobRealPathSize] = {};
  // errno where the intermediate file of a GIF job could not be made, which
  // the worker reports as its failure to open the file; 0 otherwise.
  int temp_error = 0;
  CaptureOptions options{};
  int32_t width = 0;
  int32_t height = 0;
  std::atomic<int64_t> start_ms{0};
  std::atomic<int64_t> end_ms{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> dropped_frames{0};
  // Length of the video's time line in frame slots: the last picture's pts
  // plus one, 0 before the first picture.
  std::atomic<int64_t> timeline_frames{0};
  // While a GIF job converts: 0 to 100, the share of the conversion done
  // (written by the worker); -1 before and without a conversion.
  std::atomic<int32_t> gif_percent{-1};
  // Whether any picture came from the X server rather than the test pattern.
  std::atomic<bool> grabbed_screen{false};
  // How many pictures are the test pattern instead (written by the worker).
  std::atomic<int64_t> pattern_frames{0};
  // Captured sound (an "audio" that names sources), written by the worker
  // before `finished`: kSoundCaptured when sound came, kSoundSilent when the
  // track stayed silent; audio_error the first failure ("" for none).
  int32_t sound_state = 0;
  char audio_error[kJobErrorSize] = {};
  char status_json[kReportSize] = {};
  char result_json[kReportSize] = {};
  char error_text[kJobErrorSize] = {};
  // Raised by the worker (a release store, after error_text) when a write
  // failed while it still records: the reports show the error from then on.
  // error_text is not written again afterwards.
  std::atomic<int32_t> write_failed{0};
  // A second descriptor of the worker's X socket while its connection is
  // open (-1 otherwise), so that kavrix_stop can wake a worker that waits on
  // a server that has stopped answering; and whether the worker has ended,
  // which kavrix_stop can wait for with a time-out. Both under worker_mutex.
  std::mutex worker_mutex;
  std::condition_variable worker_ended_cv;
  int x_socket = -1;
  bool worker_ended = false;
  // An eventfd of the worker's while it lives (-1 otherwise), under
  // worker_mutex: kavrix_stop signals it, which ends a connection attempt of
  // the worker at once (a server that does not answer its set-up).
  int wake_fd = -1;

  // The caller's controls, under control_mutex; control_cv wakes a worker
  // that waits out a pause (and is notified by a stop too).
  std::mutex control_mutex;
  std::condition_variable control_cv;
  bool paused = false;
  int64_t pause_began_ms = 0;    // while paused: when the pause began
  int64_t paused_total_ms = 0;   // the pauses that have ended, together
  std::vector<JobMark> marks;
  // The worker's replay buffer while it records ("replay_s"), for saves on
  // the caller's thread; null otherwise.
  std::shared_ptr<ReplayBuffer> replay;
  // The memory the replay buffer holds, -1 without one (written by the worker).
  std::atomic<int64_t> replay_bytes{-1};
  // The last replay save's report (the caller's thread only).
  char replay_json[kReportSize] = {};
};

extern RecordingJob g_jobs[MAX_JOBS];

// The live job that `handle` names: 1 to MAX_JOBS, its slot in use and
// holding that handle. Null otherwise. The job may be foreign.
RecordingJob* lookup_job(int32_t handle);

// Whether the slot in use holds a job that another process started: this
// one is a child forked after the start.
bool job_is_foreign(const RecordingJob& job);

// Frees the slot of a foreign job without touching what the job's process
// owns: no wake, no shutdown, no join, no close. Its descriptors here are
// copies of the parent's (close-on-exec), which the child may already have
// closed and reused; its mutex may have been copied while locked by a thread
// that does not exist here, so it is made anew.
void forget_foreign_job(RecordingJob& job);

// The name under which `path` will be written, for telling whether two
// paths name one file: its real path when it exists (symbolic links
// followed), else the real path of its folder plus its last component (a
// dangling symbolic link followed to the name it points to). Gives false,
// with `out` empty, when no such name can be made (a missing folder, an
// empty path).
bool real_file_name(const char* path, char* out, std::size_t size);

// The live job of this process, not yet ended on its own, that writes the
// file `real_name` (a real_file_name; compared by name, and by device and
// inode where the file exists); null when there is none.
const RecordingJob* job_writing(const char* real_name);

// The worker's side: after opening its X connection, and after closing it.
void publish_x_socket(RecordingJob& job, int connection_fd);
void retire_x_socket(RecordingJob& job);

// The worker's last step.
void mark_worker_ended(RecordingJob& job);

// The recorded time of the job at `now` (monotonic ms): the time since its
// start less its pauses, frozen while it is paused. Under control_mutex.
int64_t recorded_ms_locked(const RecordingJob& job, int64_t now);

// The worker's side, before each picture: while the job is paused (and not
// stopped) calls `on_pause(true)`, sleeps until it is resumed or stopped,
// then calls `on_pause(false)`; gives the time that its time line is
// delayed by from the start (the pauses so far).
int64_t wait_out_pause(RecordingJob& job, const std::function<void(bool)>& on_pause);

// Whether the job is paused now.
bool job_paused(RecordingJob& job);

// The marks set so far, by their time.
std::vector<JobMark> job_marks(RecordingJob& job);

// The worker's side: the first failed write of its file, `text`, goes into
// error_text and is shown from now on; later calls change nothing.
void publish_write_failure(RecordingJob& job, const char* text);

// Held by the worker for its whole life: creates and publishes the job's
// wake_fd and makes it abort the connection attempts of the worker's thread;
// closes it at the end. A stop requested before it existed signals it at
// once.
class WorkerWake {
 public:
  explicit WorkerWake(RecordingJob& job);
  ~WorkerWake();
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;

 private:
  RecordingJob& job_;
  int previous_abort_fd_;
};

// The caller's side, right after raising stop_requested: ends a connection
// attempt that the worker may be waiting in.
void wake_worker(RecordingJob& job);

// The caller's side: waits until the worker has ended or `timeout_ms` has
// passed; in the second case shuts the reading side of the worker's X socket
// down, if it is still open, so that a request waiting for the server fails at once and the
// connection counts as lost (the rest of the recording is the test pattern).
// Gives whether the worker had ended in time.
bool wait_for_worker_or_wake_it(RecordingJob& job, int64_t timeout_ms);

// Index of the lowest free slot, -1 when all are in use. A foreign job's
// slot counts as free.
int find_free_slot();

// Every field of the slot back to zero.
void clear_job(RecordingJob& job);

// Whether `output_path` fits a job record whole: below kJobPathSize bytes,
// and for a GIF job together with the intermediate file's random letters and
// kGifTempSuffix. Paths are never cut.
bool output_path_fits(const char* output_path, bool gif);

// One side of the encoded picture: the region's when there is one, else the
// screen's (also for a region side of 0 or less), made even, at least 16.
int32_t encoded_extent(bool has_region, int32_t region_extent, int32_t screen_extent);

// Clears slot `index` (forgetting a foreign job in it) and fills it for a
// new job of this process; the path must fit. For a GIF job the intermediate
// file is created here, exclusively under a fresh name (temp_path), or
// temp_error says why it could not be.
void fill_job(int index, const CaptureOptions& options, const char* output_path,
              int32_t screen_width, int32_t screen_height);

}  // namespace kavrix
