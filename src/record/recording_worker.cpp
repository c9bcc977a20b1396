#include "record/recording_worker.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record/audio_feed.h"
#include "record/capture_loop.h"
#include "record/gif_conversion.h"
#include "record/job_table.h"
#include "record/mp4_finishing.h"
#include "record/replay_buffer.h"
#include "common/fresh_file.h"
#include "common/monotonic_clock.h"
#include "x11/x_connection.h"

namespace kavrix {

OutputSettings output_settings_for(const RecordingJob& job) {
  OutputSettings settings{job.width, job.height, job.options.fps,
                          static_cast<int64_t>(job.options.bitrate_kbps) * 1000,
                          job.options.gif == 0 && job.options.audio_mode != AUDIO_NONE,
                          job.options.variable_frame_rate != 0};
  // Captured sound is AAC at the rate it is captured at; the silent track
  // stays at 44100 Hz, as its files always were.
  if (!audio_sources_for(job.options).empty()) settings.audio_sample_rate = kCaptureRate;
  if (job.options.has_crf == 1) settings.crf = job.options.crf;
  settings.preset = job.options.preset;
  return settings;
}

namespace {

// A recording made under a fresh name next to the file it is to replace,
// which takes that file's name with the first picture: a job that ends
// before it (its file could not be set up, or it was stopped at once)
// leaves an existing file as it was. Where the name cannot be replaced (a
// device, a file of several names, a folder that takes no new file) the
// recording is written at its name from the start.
class StagedOutput {
 public:
  explicit StagedOutput(const char* path) {
    std::string dir;
    int mode = -1;
    if (!replacement_target(path, &target_, &dir, &mode)) return;
    // The same extension, which chooses the container.
    const std::size_t slash = target_.rfind('/');
    const std::size_t dot = target_.rfind('.');
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
            ? target_.substr(dot)
            : std::string();
    const int fd = create_fresh_file(dir, ".kavrix-", extension.c_str(), 0666, &temp_);
    if (fd < 0) return;
    // A file that is replaced keeps its permissions.
    if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      (void)unlink(temp_.c_str());
      temp_.clear();
    }
    (void)close(fd);
  }
  // A file with pictures that could not take its name is kept where it is.
  ~StagedOutput() {
    if (!temp_.empty() && !pictured_) (void)unlink(temp_.c_str());
  }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // The name to open: the fresh one, or the output's own.
  const char* name(const char* path) const { return temp_.empty() ? path : temp_.c_str(); }

  // The first picture is in: the file takes its name, over an old file.
  // Where that fails it is tried once more at the end. True when the file
  // has just taken its name (target()).
  bool publish() {
    pictured_ = true;
    if (temp_.empty() || rename(temp_.c_str(), target_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }
  const std::string& target() const { return target_; }

  // At the end: a file with pictures that has not taken its name yet tries
  // once more; one with no picture takes its name only where none is there
  // (a file whose set-up failed is removed, by the destructor).
  void publish_at_end() {
    if (temp_.empty()) return;
    if (pictured_) {
      (void)publish();
      return;
    }
    bool moved =
        renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && errno == EINVAL) {  // a file system without RENAME_NOREPLACE
      moved = link(temp_.c_str(), target_.c_str()) == 0;
      if (moved) (void)unlink(temp_.c_str());
    }
    if (moved) temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  bool pictured_ = false;
};

void record(RecordingJob& job) {
  const bool gif = job.options.gif != 0;
  const char* target = gif ? job.temp_path : job.output_path;

  // A GIF job's intermediate file is fresh already; its GIF is written by
  // the conversion at the end. A replay job of an empty path writes no file
  // (the output encodes into its replay buffer alone).
  StagedOutput staged(gif ? "" : job.output_path);
  MediaOutput output;
  if (gif && job.temp_error != 0) {
    std::snprintf(job.error_text, sizeof job.error_text, "avio_open2 failed: %d",
                  AVERROR(job.temp_error));
    job.running.store(0);
    job.finished.store(1, std::memory_order_release);  // after error_text
    return;
  }
  // The intermediate file was made by kavrix_start; output.open() writes
  // into it and leaves it where it fails.
  if (!output.open(staged.name(target), output_settings_for(job), job.error_text,
                   sizeof job.error_text)) {
    if (gif) (void)unlink(job.temp_path);
    job.running.store(0);
    job.finished.store(1, std::memory_order_release);  // after error_text
    return;
  }
  if (job.options.replay_s > 0) {
    // Published for the caller's saves; left there at the end for
    // kavrix_stop to clear, so that a save meanwhile still has its packets.
    auto replay = std::make_shared<ReplayBuffer>(job.options.replay_s, &job.replay_bytes);
    if (!output.attach_replay(replay)) {
      std::snprintf(job.error_text, sizeof job.error_text, "replay buffer: out of memory");
      output.close();
      job.running.store(0);
      job.finished.store(1, std::memory_order_release);  // after error_text
      return;
    }
    std::lock_guard<std::mutex> lock(job.control_mutex);
    job.replay = std::move(replay);
  }

  // The sound server is asked for the sources now and answers while the
  // pictures go on; until it does, and where it does not, the track is
  // silent.
  std::unique_ptr<AudioFeed> sound;
  const std::vector<std::string> sources = audio_sources_for(job.options);
  if (!sources.empty() && output.has_audio()) {
    sound = std::make_unique<AudioFeed>();
    (void)sound->start(sources, output.audio_encoder()->sample_rate);
  }

  XConnectionPtr display;
  // The output follows its file to the new name (a write failure cuts the
  // file there).
  run_capture_loop(
      job, output, display,
      [&staged, &output] {
        if (staged.publish()) output.moved_to(staged.target().c_str());
      },
      sound.get());
  if (sound) {
    sound->stop();
    job.sound_state = sound->captured() ? kSoundCaptured : kSoundSilent;
    std::snprintf(job.audio_error, sizeof job.audio_error, "%s", sound->error().c_str());
    sound.reset();
  }
  // The marks as chapters, the last running to the end of the time line.
  std::vector<Chapter> chapters;
  for (const JobMark& m : job_marks(job)) chapters.push_back({m.at_ms, m.title});
  const int64_t end_ms = job.timeline_frames.load() * 1000 / std::max(job.options.fps, 1);
  output.set_chapters(chapters, end_ms);
  output.close();
  staged.publish_at_end();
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
                                 output.file_identity(), chapters, end_ms);
  }

  if (gif) {
    // Converted after a write error too, so that the GIF holds what the
    // intermediate file does; the write error is the one reported.
    char conversion_error[sizeof job.error_text] = {};
    // A variable frame rate may end on a long still stretch, whose delay
    // the last frame would repeat: it gets its one slot instead.
    const int final_delay = job.options.variable_frame_rate
                                ? gif_final_delay_cs(job.timeline_frames.load(), job.options.fps)
                                : -1;
    GifConversionInfo info{job.frames.load(), job.width, job.height,
                           [&job](int percent) { job.gif_percent.store(percent); }};
    job.gif_percent.store(0);
    if (run_gif_conversion(job.temp_path, job.output_path, job.options.fps, conversion_error,
                           sizeof conversion_error, final_delay, &info) != 0 &&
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
      if (job.options.gif && job.temp_path[0]) (void)unlink(job.temp_path);
      job.running.store(0);
      job.finished.store(1, std::memory_order_release);  // after error_text
    }
  }
  mark_worker_ended(job);
  return nullptr;
}

}  // namespace kavrix
