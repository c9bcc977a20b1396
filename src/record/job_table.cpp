#include "record/job_table.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/fresh_file.h"
#include "x11/x_connection.h"

namespace kavrix {

RecordingJob g_jobs[MAX_JOBS];

RecordingJob* lookup_job(int32_t handle) {
  if (handle < 1 || handle > MAX_JOBS) return nullptr;
  RecordingJob& job = g_jobs[handle - 1];
  if (!job.in_use || job.handle != handle) return nullptr;
  return &job;
}

bool job_is_foreign(const RecordingJob& job) { return job.owner != getpid(); }

void forget_foreign_job(RecordingJob& job) {
  // The old objects are not destroyed: destroying a mutex held, or a
  // condition variable waited on, by a thread of the parent is undefined,
  // and neither holds anything beyond its own bytes.
  new (&job.worker_mutex) std::mutex;
  new (&job.worker_ended_cv) std::condition_variable;
  new (&job.control_mutex) std::mutex;
  new (&job.control_cv) std::condition_variable;
  job.paused = false;
  job.marks.clear();
  job.x_socket = -1;
  job.wake_fd = -1;
  job.worker_ended = false;
  job.thread = pthread_t{};
  job.has_thread = 0;
  job.in_use = 0;
}

namespace {

// The parent's real path plus the last component of `path` (whose trailing
// slashes are dropped); false when the parent does not resolve.
bool real_folder_and_name(const std::string& path, char* out, std::size_t size) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0                ? "/"
                                                         : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char real_folder[PATH_MAX];
  if (!realpath(folder.c_str(), real_folder)) return false;
  const bool root = std::strcmp(real_folder, "/") == 0;
  const int n = std::snprintf(out, size, "%s%s%s", real_folder, root ? "" : "/", name.c_str());
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

bool real_file_name(const char* path, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  // An empty path (a job that records into memory alone) names no file.
  if (!path[0]) return false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) {
    const int n = std::snprintf(out, size, "%s", resolved);
    if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
    out[0] = '\0';
    return false;
  }
  // Not there yet. A dangling symbolic link makes the file it points to, so
  // its target is followed (as the kernel does, at most 40 links deep).
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    if (target[0] == '/') {
      p = target;
    } else {
      const std::size_t slash = p.rfind('/');
      p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
  }
  if (real_folder_and_name(p, out, size)) return true;
  out[0] = '\0';
  return false;
}

namespace {

bool same_file(const char* a, const char* b) {
  if (!a[0] || !b[0]) return false;
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa {}, sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

const RecordingJob* job_writing(const char* real_name) {
  for (const RecordingJob& job : g_jobs) {
    if (!job.in_use || job_is_foreign(job)) continue;
    // A worker that has ended before its stop failed: it writes nothing more.
    if (job.finished.load(std::memory_order_acquire) != 0) continue;
    if (same_file(real_name, job.real_output) || same_file(real_name, job.real_temp)) {
      return &job;
    }
  }
  return nullptr;
}

void publish_x_socket(RecordingJob& job, int connection_fd) {
  const int fd = fcntl(connection_fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(job.worker_mutex);
  job.x_socket = fd;  // -1 when the duplicate failed: then nothing can be woken
}

void retire_x_socket(RecordingJob& job) {
  std::lock_guard<std::mutex> lock(job.worker_mutex);
  if (job.x_socket >= 0) close(job.x_socket);
  job.x_socket = -1;
}

void mark_worker_ended(RecordingJob& job) {
  std::lock_guard<std::mutex> lock(job.worker_mutex);
  job.worker_ended = true;
  job.worker_ended_cv.notify_all();
}

int64_t recorded_ms_locked(const RecordingJob& job, int64_t now) {
  const int64_t start = job.start_ms.load();
  if (start <= 0) return 0;
  const int64_t until = job.paused ? job.pause_began_ms : now;
  const int64_t recorded = until - start - job.paused_total_ms;
  return recorded > 0 ? recorded : 0;
}

int64_t wait_out_pause(RecordingJob& job, const std::function<void(bool)>& on_pause) {
  std::unique_lock<std::mutex> lock(job.control_mutex);
  if (job.paused && !job.stop_requested.load()) {
    lock.unlock();
    on_pause(true);
    lock.lock();
    job.control_cv.wait(lock, [&] { return !job.paused || job.stop_requested.load(); });
    lock.unlock();
    on_pause(false);
    lock.lock();
  }
  return job.paused_total_ms;
}

bool job_paused(RecordingJob& job) {
  std::lock_guard<std::mutex> lock(job.control_mutex);
  return job.paused;
}

std::vector<JobMark> job_marks(RecordingJob& job) {
  std::lock_guard<std::mutex> lock(job.control_mutex);
  return job.marks;
}

void publish_write_failure(RecordingJob& job, const char* text) {
  if (job.write_failed.load(std::memory_order_relaxed) != 0) return;  // its own flag
  std::snprintf(job.error_text, sizeof job.error_text, "%s", text);
  job.write_failed.store(1, std::memory_order_release);  // after error_text
}

namespace {

void signal_wake(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

int publish_wake_fd(RecordingJob& job) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(job.worker_mutex);
    job.wake_fd = fd;
  }
  // wake_worker looks for the descriptor after raising the request: one of
  // the two sees the other.
  if (fd >= 0 && job.stop_requested.load()) signal_wake(fd);
  return fd;
}

}  // namespace

WorkerWake::WorkerWake(RecordingJob& job)
    : job_(job), previous_abort_fd_(exchange_connect_abort_fd(publish_wake_fd(job))) {}

WorkerWake::~WorkerWake() {
  exchange_connect_abort_fd(previous_abort_fd_);
  std::lock_guard<std::mutex> lock(job_.worker_mutex);
  if (job_.wake_fd >= 0) close(job_.wake_fd);
  job_.wake_fd = -1;
}

void wake_worker(RecordingJob& job) {
  std::lock_guard<std::mutex> lock(job.worker_mutex);
  if (job.wake_fd >= 0) signal_wake(job.wake_fd);
}

bool wait_for_worker_or_wake_it(RecordingJob& job, int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(job.worker_mutex);
  if (job.worker_ended_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return job.worker_ended; })) {
    return true;
  }
  // The descriptor is closed only under the lock, so it cannot have been
  // reused for another file here. Only the reading side is shut: libxcb
  // waits for input whenever it waits, so the worker wakes to the end of the
  // stream, and a request it writes meanwhile cannot raise SIGPIPE.
  if (job.x_socket >= 0) shutdown(job.x_socket, SHUT_RD);
  return false;
}

int find_free_slot() {
  for (int i = 0; i < MAX_JOBS; ++i) {
    if (!g_jobs[i].in_use || job_is_foreign(g_jobs[i])) return i;
  }
  return -1;
}

void clear_job(RecordingJob& job) {
  job.handle = 0;
  job.in_use = 0;
  job.owner = 0;
  job.running.store(0);
  job.stop_requested.store(0);
  job.finished.store(0);
  job.thread = pthread_t{};
  job.has_thread = 0;
  std::memset(job.output_path, 0, sizeof job.output_path);
  std::memset(job.temp_path, 0, sizeof job.temp_path);
  std::memset(job.real_output, 0, sizeof job.real_output);
  std::memset(job.real_temp, 0, sizeof job.real_temp);
  job.temp_error = 0;
  std::memset(&job.options, 0, sizeof job.options);
  job.width = 0;
  job.height = 0;
  job.start_ms.store(0);
  job.end_ms.store(0);
  job.frames.store(0);
  job.dropped_frames.store(0);
  job.timeline_frames.store(0);
  job.grabbed_screen.store(false);
  job.pattern_frames.store(0);
  job.gif_percent.store(-1);
  job.sound_state = kSoundNotAsked;
  std::memset(job.audio_error, 0, sizeof job.audio_error);
  std::memset(job.status_json, 0, sizeof job.status_json);
  std::memset(job.result_json, 0, sizeof job.result_json);
  std::memset(job.error_text, 0, sizeof job.error_text);
  job.write_failed.store(0);
  {
    std::lock_guard<std::mutex> lock(job.control_mutex);
    job.paused = false;
    job.pause_began_ms = 0;
    job.paused_total_ms = 0;
    job.marks.clear();
    job.replay.reset();
  }
  job.replay_bytes.store(-1);
  std::memset(job.replay_json, 0, sizeof job.replay_json);
  retire_x_socket(job);
  std::lock_guard<std::mutex> lock(job.worker_mutex);
  job.worker_ended = false;
}

bool output_path_fits(const char* output_path, bool gif) {
  const std::size_t length = std::strlen(output_path);
  const std::size_t needed =
      gif ? length + 1 + kFreshNameLetters + sizeof kGifTempSuffix - 1 : length;
  return needed < kJobPathSize;
}

int32_t encoded_extent(bool has_region, int32_t region_extent, int32_t screen_extent) {
  int32_t v = has_region ? region_extent : screen_extent;
  if (v <= 0) v = screen_extent;
  if (v % 2 != 0) v -= 1;
  if (v < kMinEncodedExtent) v = kMinEncodedExtent;
  return v;
}

void fill_job(int index, const CaptureOptions& options, const char* output_path,
              int32_t screen_width, int32_t screen_height) {
  RecordingJob& job = g_jobs[index];
  if (job.in_use && job_is_foreign(job)) forget_foreign_job(job);
  clear_job(job);
  job.handle = index + 1;
  job.in_use = 1;
  job.owner = getpid();
  job.options = options;
  std::snprintf(job.output_path, sizeof job.output_path, "%s", output_path);
  (void)real_file_name(job.output_path, job.real_output, sizeof job.real_output);
  if (options.gif) {
    // Never a name that was there before: a link planted at a predictable
    // name would have the recording written wherever it pointed.
    try {
      std::string name;
      const int fd = create_fresh_file("", (std::string(output_path) + ".").c_str(),
                                       kGifTempSuffix, 0666, &name);
      if (fd >= 0) {
        (void)close(fd);
        std::snprintf(job.temp_path, sizeof job.temp_path, "%s", name.c_str());
        (void)real_file_name(job.temp_path, job.real_temp, sizeof job.real_temp);
      } else {
        job.temp_error = errno != 0 ? errno : EIO;
      }
    } catch (...) {
      job.temp_error = ENOMEM;  // nothing was created: names come before the file
    }
  }
  const bool region = options.has_region != 0;
  job.width = encoded_extent(region, options.region_w, screen_width);
  job.height = encoded_extent(region, options.region_h, screen_height);
}

}  // namespace kavrix
