#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavrix_cli {

std::unique_ptr<Terminal> Terminal::open(bool read_keys) {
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
  termios quiet = current_;
  quiet.c_lflag &= static_cast<tcflag_t>(~ISIG);
  apply(quiet);
}

}  // namespace kavrix_cli
