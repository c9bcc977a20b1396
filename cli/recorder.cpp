#include "recorder.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <ctime>
#include <filesystem>

#include "kavrix.h"
#include "replay_name.h"
#include "report_text.h"
#include "terminal.h"

namespace kavrix_cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the live line is refreshed.
constexpr std::chrono::milliseconds kRefresh{250};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGUSR1 saves the replay, SIGUSR2 pauses and resumes.
constexpr int kControlSignals[] = {SIGUSR1, SIGUSR2};

// Blocks the stop and control signals and reads them from a descriptor.
// Also Ctrl-Z (SIGTSTP) and fg (SIGCONT), so that the terminal can be put
// back for the shell before the process stops, and set again after.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : kStopSignals) sigaddset(&set_, sig);
    for (int sig : kControlSignals) sigaddset(&set_, sig);
    sigaddset(&set_, SIGTSTP);
    sigaddset(&set_, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }

  // The signal that arrived, or 0.
  int take() const {
    if (fd_ < 0) {
      timespec none{0, 0};
      const int sig = sigtimedwait(&set_, nullptr, &none);
      return sig > 0 ? sig : 0;
    }
    signalfd_siginfo info;
    const ssize_t got = read(fd_, &info, sizeof info);
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }

  // From now on the signals are ignored; one that is pending is dropped.
  void ignore() const {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    for (int sig : kStopSignals) sigaction(sig, &ignored, nullptr);
    for (int sig : kControlSignals) sigaction(sig, &ignored, nullptr);
  }

 private:
  sigset_t set_;
  int fd_ = -1;
};

// Cut to the terminal's width, so that the line never wraps (a wrapped line
// cannot be overwritten in place).
// `reserve` columns stay free for what is written after it.
std::string fitted(FILE* stream, std::string line, size_t reserve) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > reserve + 1 &&
      line.size() + reserve >= size.ws_col) {
    line.resize(size.ws_col - reserve - 1u);
  }
  return line;
}

void show(FILE* stream, const std::string& line, size_t reserve = 0) {
  // Back to the start of the line, the new text, then erase what is left of
  // a longer earlier one.
  std::fprintf(stream, "\r%s\033[K", fitted(stream, line, reserve).c_str());
  std::fflush(stream);
}

constexpr char kDone[] = " done\n";

std::string current_status(int32_t job, int32_t fps) {
  const char* report = nullptr;
  if (kavrix_status(job, &report) != 0) return {};
  return status_line(report, fps);
}

double recorded_seconds(int32_t job) {
  const char* report = nullptr;
  if (kavrix_status(job, &report) != 0) return 0.0;
  return report_number(report, "elapsed_s", 0.0);
}

std::string clock_text(double seconds) {
  const auto centis = static_cast<long long>(seconds * 100.0 + 0.5);
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld", centis / 360000,
                centis / 6000 % 60, centis / 100 % 60, centis % 100);
  return text;
}

// The controls of one running job, and the lines they print.
class Controls {
 public:
  Controls(const RecordSettings& settings, int32_t job) : settings_(settings), job_(job) {}

  bool paused() const { return paused_; }

  // A line of its own; the live line, when there is one, is drawn again
  // below it by the next refresh.
  void note(const std::string& line) const {
    if (settings_.status_stream) {
      std::fprintf(settings_.status_stream, "\r\033[K%s\n", line.c_str());
      std::fflush(settings_.status_stream);
    } else if (settings_.note_stream) {
      std::fprintf(settings_.note_stream, "%s\n", line.c_str());
      std::fflush(settings_.note_stream);
    }
  }

  // False when it failed (the state is then as it was).
  bool toggle_pause() {
    int32_t rc = paused_ ? kavrix_resume(job_) : kavrix_pause(job_);
    if (rc == KAVRIX_E_STATE) {
      // Paused or resumed already: the state is the other one, so the
      // toggle asks for the opposite.
      paused_ = !paused_;
      rc = paused_ ? kavrix_resume(job_) : kavrix_pause(job_);
    }
    if (rc != 0) {
      note(std::string("kavrix: cannot ") + (paused_ ? "resume" : "pause") + ": " +
           kavrix_last_error() + " (code " + std::to_string(rc) + ")");
      return false;
    }
    paused_ = !paused_;
    // The live line says it; without one, a line does.
    if (!settings_.status_stream) note(paused_ ? "paused" : "resumed");
    return true;
  }

  void mark() {
    const std::string title = "Mark " + std::to_string(marks_ + 1);
    const double at = recorded_seconds(job_);
    const int32_t rc = kavrix_mark(job_, title.c_str());
    if (rc != 0) {
      note("kavrix: cannot set a mark: " + std::string(kavrix_last_error()) + " (code " +
           std::to_string(rc) + ")");
      return;
    }
    ++marks_;
    note("mark " + std::to_string(marks_) + " (\"" + title + "\") at " + clock_text(at));
  }

  void save_replay() {
    if (!settings_.replay) {
      note("kavrix: no replay to save: the recording was started without --replay SECONDS");
      return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string path =
        replay_file_name(settings_.replay_folder, settings_.replay_output, local,
                         [](const std::string& name) {
                           std::error_code ec;
                           return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
                         });
    const char* report = nullptr;
    const int32_t rc = kavrix_save_replay(job_, path.c_str(), &report);
    if (rc != 0) {
      note("kavrix: replay not saved to " + path + ": " + kavrix_last_error() + " (code " +
           std::to_string(rc) + ")");
      return;
    }
    note(describe_replay_save(report));
  }

 private:
  const RecordSettings& settings_;
  int32_t job_;
  bool paused_ = false;
  int marks_ = 0;
};

// kavrix_stop of a GIF job, on a thread of its own, while the status line
// shows how far the conversion has come (the status report's
// "gif_percent"). The stop's last error is kept before any status call
// can replace it.
int32_t stop_showing_conversion(int32_t job, const char** report, FILE* stream,
                                const std::string& last, std::string* error) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int32_t stopped = 0;
  std::string stop_error;
  std::thread stopper([&] {
    const int32_t rc = kavrix_stop(job, report);
    std::lock_guard<std::mutex> lock(mutex);
    stopped = rc;
    if (rc != 0) stop_error = kavrix_last_error();
    done = true;
    cv.notify_all();
  });
  int shown = -1;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (cv.wait_for(lock, kRefresh, [&] { return done; })) break;
    }
    const char* status = nullptr;
    if (kavrix_status(job, &status) != 0) continue;
    const int percent = static_cast<int>(report_number(status, "gif_percent", -1.0));
    if (percent < 0 || percent == shown) continue;
    shown = percent;
    show(stream, last + "  converting to GIF... " + std::to_string(percent) + "%",
         sizeof kDone - 2);
  }
  stopper.join();
  // The line ends as it did before the percent: "converting to GIF... done".
  if (shown >= 0) show(stream, last + "  converting to GIF...", sizeof kDone - 2);
  *error = stop_error;
  return stopped;
}

}  // namespace

RecordOutcome record(const RecordSettings& settings) {
  RecordOutcome outcome;
  StopSignals signals;

  int32_t job = 0;
  const int32_t started =
      kavrix_start(settings.path.c_str(), settings.options_json.c_str(), &job);
  if (started != 0) {
    signals.ignore();
    outcome.code = started;
    outcome.failed_call = "kavrix_start";
    outcome.error = kavrix_last_error();
    return outcome;
  }

  const int key_fd = settings.terminal ? settings.terminal->key_fd() : -1;
  const std::string how_to_stop = key_fd >= 0 ? "  Ctrl-C or q to stop" : "  Ctrl-C to stop";
  const std::string keys_text =
      key_fd >= 0 ? std::string(settings.replay ? ", s save, m mark" : ", m mark") : std::string();
  const auto begin = Clock::now();
  // The duration counts recorded time: a pause moves the deadline on.
  std::optional<Clock::time_point> deadline;
  if (settings.duration_s) {
    deadline = begin + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(*settings.duration_s));
  }
  Controls controls(settings, job);
  Clock::time_point paused_at{};
  auto toggle_pause = [&] {
    const auto now = Clock::now();
    const bool was_paused = controls.paused();
    if (!controls.toggle_pause()) return;
    if (!was_paused) {
      paused_at = now;
    } else if (deadline) {
      *deadline += now - paused_at;
    }
  };
  std::string last;
  for (;;) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRefresh);
    if (deadline && !controls.paused()) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      if (left_ms < timeout) timeout = left_ms;
    }
    const int lines_fd = settings.command_lines ? settings.command_lines->fd() : -1;
    pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {key_fd, POLLIN, 0}, {lines_fd, POLLIN, 0}};
    const int ready = poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) break;
    const int sig = signals.take();
    if (sig == SIGTSTP) {
      if (settings.terminal) settings.terminal->suspend();
      raise(SIGSTOP);  // goes on here after SIGCONT
      if (settings.terminal) settings.terminal->resume();
      continue;
    }
    if (sig == SIGCONT) {
      if (settings.terminal) settings.terminal->resume();
      continue;
    }
    if (sig == SIGUSR1) {
      controls.save_replay();
      continue;
    }
    if (sig == SIGUSR2) {
      toggle_pause();
      continue;
    }
    outcome.signal = sig;
    if (outcome.signal != 0) break;
    std::string keys;
    if (key_fd >= 0 && (fds[1].revents & POLLIN)) keys = settings.terminal->take_keys();
    // A pipe's end shows as POLLHUP with no data.
    if (lines_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      keys += settings.command_lines->take();
    }
    if (!keys.empty()) {
      for (const char key : keys) {
        switch (key) {
          case 'q': case 'Q': outcome.quit_key = true; break;
          case 'p': case 'P': toggle_pause(); break;
          case 'm': case 'M': controls.mark(); break;
          case 's': case 'S': controls.save_replay(); break;
          default: break;
        }
        if (outcome.quit_key) break;
      }
      if (outcome.quit_key) break;
    }
    if (settings.status_stream) {
      if (std::string line = current_status(job, settings.fps); !line.empty()) last = line;
      if (!last.empty()) {
        const std::string keys = key_fd >= 0 ? (controls.paused() ? ", p resume" : ", p pause") +
                                                   keys_text
                                             : std::string();
        show(settings.status_stream, last + how_to_stop + keys);
      }
    }
  }

  // Finishing: nothing may interrupt it now.
  signals.ignore();
  if (settings.terminal) settings.terminal->stop_signal_keys();
  if (settings.status_stream) {
    if (std::string line = current_status(job, settings.fps); !line.empty()) last = line;
    show(settings.status_stream,
         last + (settings.gif ? "  converting to GIF..." : "  finishing..."),
         sizeof kDone - 2);
  }

  const char* report = nullptr;
  std::string stop_error;
  const bool converting = settings.gif && settings.status_stream;
  const int32_t stopped =
      converting ? stop_showing_conversion(job, &report, settings.status_stream, last, &stop_error)
                 : kavrix_stop(job, &report);
  if (settings.status_stream) {
    const bool failed = stopped != 0 || (report && !recording_error(report).empty());
    std::fputs(failed ? "\n" : kDone, settings.status_stream);
    std::fflush(settings.status_stream);
  }
  if (stopped != 0) {
    outcome.code = stopped;
    outcome.failed_call = "kavrix_stop";
    outcome.error = converting ? stop_error : kavrix_last_error();
    return outcome;
  }
  outcome.stop_report = report ? report : "";
  return outcome;
}

}  // namespace kavrix_cli
