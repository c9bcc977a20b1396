// The controlling terminal during a recording: single keys without echo
// (q stops, p pauses, m marks, s saves the replay), and no signals from Ctrl-C once the file is being finished.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

namespace kavrix_cli {

class Terminal {
 public:
  // The controlling terminal, when this process is in its foreground group;
  // null otherwise (no terminal, or run in the background). With
  // `read_keys`, keys are read one at a time and not echoed.
  static std::unique_ptr<Terminal> open(bool read_keys);

  // Puts the former settings back and drops the keys typed meanwhile, so
  // that none of them reaches the shell.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The descriptor to wait on for keys; -1 when keys are not read.
  int key_fd() const { return read_keys_ ? fd_ : -1; }

  // Reads what was typed, in order; empty when nothing was (or keys are
  // not read, or the process is in the background).
  std::string take_keys();

  // From now on Ctrl-C, Ctrl-\ and Ctrl-Z send no signal to this process
  // group (nor to a program it runs, such as ffmpeg for a GIF).
  void stop_signal_keys();

  // Before the process stops (Ctrl-Z): the former settings, for the shell.
  void suspend();
  // After it goes on (fg): this program's settings again.
  void resume();

 private:
  Terminal(int fd, const termios& saved, bool read_keys);
  bool in_foreground() const;
  void apply(const termios& settings);

  int fd_;
  termios saved_;
  termios current_;
  bool read_keys_;
  bool changed_ = false;
};

// Commands given as lines on a standard input that is no terminal (a pipe,
// a file), as ffmpeg takes them: a line "q" stops the recording, and "p",
// "m" and "s" do what their keys do. Blanks around the letter and a
// carriage return are allowed; other lines are passed over. The end of the
// input stops nothing: from then on nothing more is read.
class CommandLines {
 public:
  explicit CommandLines(int fd) : fd_(fd) {}

  // The descriptor to wait on; -1 once the input has ended.
  int fd() const { return ended_ ? -1 : fd_; }

  // Once the descriptor is ready: the commands of the lines it completes,
  // in order (a last line without a newline counts at the end).
  std::string take();

 private:
  int fd_;
  bool ended_ = false;
  std::string partial_;
};

// The commands of the complete lines in `buffer`, which keeps what follows
// its last newline (at most a few kilobytes of it: a longer line is no
// command).
std::string commands_of_lines(std::string& buffer);

}  // namespace kavrix_cli
