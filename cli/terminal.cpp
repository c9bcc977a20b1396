/*
 * Takes commands as single keys from the controlling terminal, or as lines from another
 * descriptor. Terminal keeps two sets of settings: saved_, which suspend and the destructor put
 * back, and current_, which follows each successful apply so that resume can return to it.
 * Terminal changes and key reads happen only in the foreground, since job control can stop a
 * background process that tries them. CommandLines gathers bytes in partial_ and leaves the
 * splitting to commands_of_lines.
 */
#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrix_cli {

std::unique_ptr<Terminal> Terminal::open(bool read_keys) {
  // O_NONBLOCK lets take_keys read until nothing is left instead of waiting for a key.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios saved;
  if (tcgetpgrp(fd) != getpgrp() || tcgetattr(fd, &saved) != 0) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<Terminal> terminal(new Terminal(fd, saved, read_keys));
  if (read_keys) {
    termios keys = saved;
    // Keys arrive at once and without echo. ISIG stays on, so Ctrl-C still sends its signal until
    // stop_signal_keys.
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    terminal->apply(keys);
  }
  return terminal;
}

Terminal::Terminal(int fd, const termios& saved, bool read_keys)
    : fd_(fd), saved_(saved), current_(saved), read_keys_(read_keys) {}

Terminal::~Terminal() {
  if (changed_ && in_foreground()) {
    tcsetattr(fd_, TCSANOW, &saved_);
    // Drops keys typed but not yet read, so that they do not reach the shell.
    tcflush(fd_, TCIFLUSH);
  }
  close(fd_);
}

bool Terminal::in_foreground() const { return tcgetpgrp(fd_) == getpgrp(); }

void Terminal::apply(const termios& settings) {
  // A process sent to the background meanwhile leaves the terminal alone.
  if (!in_foreground()) return;
  if (tcsetattr(fd_, TCSANOW, &settings) == 0) {
    current_ = settings;
    changed_ = true;
  }
}

std::string Terminal::take_keys() {
  std::string typed;
  if (!read_keys_ || !in_foreground()) return typed;
  char keys[64];
  for (;;) {
    const ssize_t got = read(fd_, keys, sizeof keys);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    typed.append(keys, static_cast<size_t>(got));
  }
  return typed;
}

void Terminal::suspend() {
  if (changed_ && in_foreground()) tcsetattr(fd_, TCSANOW, &saved_);
}

void Terminal::resume() {
  if (changed_ && in_foreground()) tcsetattr(fd_, TCSANOW, &current_);
}

void Terminal::stop_signal_keys() {
  // Starts from current_, so the key mode set by open stays in force.
  termios quiet = current_;
  quiet.c_lflag &= static_cast<tcflag_t>(~ISIG);
  apply(quiet);
}

}  // namespace kavrix_cli

namespace kavrix_cli {
namespace {

constexpr std::size_t kLongestLine = 4096;

char command_of(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.size() - start != 1) return '\0';
  const char c = line[start];
  return std::strchr("qQpPmMsS", c) != nullptr ? c : '\0';
}

}  // namespace

std::string commands_of_lines(std::string& buffer) {
  std::string commands;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    if (const char c = command_of(buffer.substr(start, end - start)); c != '\0') commands += c;
  }
  // An unfinished last line stays in the buffer for the next call.
  buffer.erase(0, start);
  // A line this long is no command; its end is still waited for. 'x' keeps
  // it from becoming one when the rest of it is short.
  if (buffer.size() > kLongestLine) buffer = "x";
  return commands;
}

std::string CommandLines::take() {
  if (ended_) return {};
  char data[4096];
  ssize_t got;
  do {
    got = read(fd_, data, sizeof data);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  if (got <= 0) {
    ended_ = true;
    // End of input or a read error closes the last line, so a final q without a newline still
    // counts.
    partial_ += '\n';
  } else {
    partial_.append(data, static_cast<std::size_t>(got));
  }
  return commands_of_lines(partial_);
}

}  // namespace kavrix_cli
