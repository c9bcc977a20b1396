#include "recorder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "kavrix.h"
#include "report_text.h"

namespace kavrix_cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the live line is refreshed.
constexpr std::chrono::milliseconds kRefresh{250};

// Blocks SIGINT and SIGTERM for its lifetime, then restores the former mask.
// Signals that arrived meanwhile and were not taken stay pending and take
// effect on restore, as they would have without the block.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

  // Waits up to `timeout` for one of the signals; returns it, or 0.
  int wait(std::chrono::nanoseconds timeout) const {
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    for (;;) {
      const int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig > 0) return sig;
      if (errno != EINTR) return 0;  // EAGAIN: timed out
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

void show_status(FILE* stream, int32_t job) {
  const char* report = nullptr;
  if (kavrix_status(job, &report) != 0) return;
  const std::string line = status_line(report);
  if (line.empty()) return;
  // Back to the start of the line, the new text, then erase what is left of
  // a longer earlier one.
  std::fprintf(stream, "\r%s\033[K", line.c_str());
  std::fflush(stream);
}

}  // namespace

RecordOutcome record(const RecordSettings& settings) {
  RecordOutcome outcome;
  BlockedStopSignals signals;

  int32_t job = 0;
  const int32_t started =
      kavrix_start(settings.path.c_str(), settings.options_json.c_str(), &job);
  if (started != 0) {
    outcome.code = started;
    outcome.failed_call = "kavrix_start";
    outcome.error = kavrix_last_error();
    return outcome;
  }

  const auto begin = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (settings.duration_s) {
    deadline = begin + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(*settings.duration_s));
  }
  for (;;) {
    auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kRefresh);
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      if (left < timeout) timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    outcome.signal = signals.wait(timeout);
    if (outcome.signal != 0) break;
    if (settings.status_stream) show_status(settings.status_stream, job);
  }
  if (settings.status_stream) {
    // The last state stays on screen; the report goes below it.
    show_status(settings.status_stream, job);
    std::fputc('\n', settings.status_stream);
    std::fflush(settings.status_stream);
  }

  const char* report = nullptr;
  const int32_t stopped = kavrix_stop(job, &report);
  if (stopped != 0) {
    outcome.code = stopped;
    outcome.failed_call = "kavrix_stop";
    outcome.error = kavrix_last_error();
    return outcome;
  }
  outcome.stop_report = report ? report : "";
  return outcome;
}

}  // namespace kavrix_cli
