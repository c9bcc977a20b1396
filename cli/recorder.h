// Runs one recording from start to stop: until a duration has passed or
// SIGINT/SIGTERM arrives, with an optional live status line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kavrix_cli {

struct RecordSettings {
  std::string path;
  std::string options_json;
  std::optional<double> duration_s;  // none: until a signal
  FILE* status_stream = nullptr;     // where the live line goes; null: no line
};

struct RecordOutcome {
  int32_t code = 0;          // the failing call's code, 0 when start and stop succeeded
  std::string failed_call;   // "kavrix_start" or "kavrix_stop" when code is not 0
  std::string error;         // kavrix_last_error() of the failure
  std::string stop_report;   // copied from the library's buffer
  int signal = 0;            // the signal that ended the recording, 0 for none
};

// SIGINT and SIGTERM are blocked in the calling thread before the job starts,
// so the library's worker threads inherit the mask and the signals reach the
// wait in this function. They stay blocked until the job has been stopped and
// its file finished: a second Ctrl-C cannot cut the file short.
// Call from the main thread before any other thread exists.
RecordOutcome record(const RecordSettings& settings);

}  // namespace kavrix_cli
