#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kavrix_test {

namespace {

// On the tests' own displays the sockets are private but /tmp is not: the
// servers take no lock files there, which other programs' servers would
// read as theirs.
bool private_displays() {
  const char* v = std::getenv("KAVRIX_TEST_PRIVATE_DISPLAYS");
  return v && std::strcmp(v, "1") == 0;
}

std::string lock_file(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
std::string socket_file(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// Ends what is left of a server's process group and waits until none of it
// runs (orphans go to the namespace's first process, or init, which reaps
// them), so that its sockets are free for a server of the same number.
void end_group(pid_t group) {
  kill(-group, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}


}  // namespace

bool display_number_in_use(int n) {
  struct stat st;
  if (stat(socket_file(n).c_str(), &st) == 0) return true;
  return !private_displays() && stat(lock_file(n).c_str(), &st) == 0;
}

XvfbServer::XvfbServer(const XvfbConfig& config) {
  if (config.display >= 0) {
    start_on(config.display, config);
    return;
  }
  // Outside the tests' own displays several test programs may start servers
  // at once: pick a free-looking number, and move on when Xvfb finds it
  // taken after all.
  for (int n = 20; n < 1000; ++n) {
    if (n == 99 || display_number_in_use(n)) continue;
    if (start_on(n, config)) return;
  }
}

bool XvfbServer::start_on(int number, const XvfbConfig& config) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  const std::string display = ":" + std::to_string(number);
  const std::string screen_size = std::to_string(config.width) + "x" +
                                  std::to_string(config.height) + "x" +
                                  std::to_string(config.depth);
  std::vector<std::string> args = config.launcher;
  const char* program = config.resizable ? "Xvnc" : "Xvfb";
  for (const char* a : {program, display.c_str(), "-displayfd"}) args.push_back(a);
  args.push_back(std::to_string(fds[1]));
  for (const char* a : {"-nolisten", "tcp", "-noreset"}) args.push_back(a);
  if (private_displays()) args.push_back("-nolock");
  if (config.resizable) {
    // No VNC port and no password: only the X side is used.
    for (const char* a : {"-SecurityTypes", "None", "-rfbport", "-1", "-geometry"}) {
      args.push_back(a);
    }
    args.push_back(std::to_string(config.width) + "x" + std::to_string(config.height));
    args.push_back("-depth");
    args.push_back(std::to_string(config.depth));
  } else {
    for (int s = 0; s < config.screens; ++s) {
      args.push_back("-screen");
      args.push_back(std::to_string(s));
      args.push_back(screen_size);
    }
  }
  args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // A test process that dies (an X error under Xlib's default handler
    // ends it, say) takes its server along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A process group of its own, for the helpers it starts (xkbcomp): one
    // that outlives a killed server holds its listening sockets.
    setpgid(0, 0);
    // The write end has to survive exec.
    fcntl(fds[1], F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);

  // Xvfb writes the display number once it accepts connections; EOF without
  // it means it gave up (the number was taken, say).
  std::string got;
  pollfd pfd{fds[0], POLLIN, 0};
  while (got.find('\n') == std::string::npos) {
    int r = poll(&pfd, 1, 30000);
    if (r <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    end_group(pid);
    error_ = "Xvfb did not start on " + display;
    return false;
  }
  pid_ = pid;
  number_ = number;
  name_ = display;
  error_.clear();
  return true;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::kill_server() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  end_group(pid_);
  pid_ = -1;
  // A killed server leaves its socket (and lock file) behind.
  if (!private_displays()) unlink(lock_file(number_).c_str());
  unlink(socket_file(number_).c_str());
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  // The server's SIGTERM handler only sets a flag: one that lands just
  // before the server goes to sleep waits for the next event, which on an
  // idle server may never come. Repeating it wakes the server; a server
  // that still does not end within 10 s is killed.
  kill(pid_, SIGCONT);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0;; ++round) {
    if (round % 20 == 0) kill(pid_, SIGTERM);  // every 100 ms
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      end_group(pid_);
      pid_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill_server();
}

void XvfbServer::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void XvfbServer::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

ScopedDisplayEnv::ScopedDisplayEnv(const std::string& value) {
  const char* old = std::getenv("DISPLAY");
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", value.c_str(), 1);
  }
}

ScopedDisplayEnv::~ScopedDisplayEnv() {
  if (had_) {
    setenv("DISPLAY", old_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace kavrix_test
