// Runs one recording from start to stop: until a duration has passed, q is
// pressed on the terminal (or comes as a line on a standard input that is no
// terminal), or SIGINT/SIGTERM/SIGHUP arrives, with an optional live status
// line. Meanwhile p or SIGUSR2 pauses and resumes it,
// m sets a chapter mark, s or SIGUSR1 saves its replay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kavrix_cli {

class CommandLines;
class Terminal;

struct RecordSettings {
  std::string path;
  std::string options_json;
  int32_t fps = 30;                  // for the status line's frame count
  bool gif = false;                  // the stop converts to GIF
  std::optional<double> duration_s;  // recorded time (pauses not counted); none: until a signal or q
  bool replay = false;               // started with "replay_s": s and SIGUSR1 save it
  std::string replay_folder;         // where the saves go ("": the current folder)
  std::string replay_output;         // the file named by the user, for the saves' names
  FILE* status_stream = nullptr;     // where the live line goes; null: no line
  Terminal* terminal = nullptr;      // for the keys, and quiet Ctrl-C while finishing
  CommandLines* command_lines = nullptr;  // q, p, m and s as lines, off a terminal
  // Where the lines of the controls go (a mark set, a save, a pause off a
  // terminal, what failed): the status stream when there is one, else this.
  FILE* note_stream = stderr;
};

struct RecordOutcome {
  int32_t code = 0;          // the failing call's code, 0 when start and stop succeeded
  std::string failed_call;   // "kavrix_start" or "kavrix_stop" when code is not 0
  std::string error;         // kavrix_last_error() of the failure
  std::string stop_report;   // copied from the library's buffer
  int signal = 0;            // the signal that ended the recording, 0 for none
  bool quit_key = false;     // q ended it (a key or a line)
};

// SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 are blocked in the calling
// thread before the job starts, so the library's worker threads inherit the mask and the
// signals reach the wait in this function. Once the recording ends and its
// file is being finished they are ignored (and the terminal's Ctrl-C sends
// none): a second Ctrl-C cannot cut the file or the GIF conversion short,
// and the summary still comes. They stay ignored when this returns.
// Call from the main thread before any other thread exists.
RecordOutcome record(const RecordSettings& settings);

}  // namespace kavrix_cli
