// The recording host (programs/recording_host.c) in a child process, for
// tests of what a host that dies leaves on disk.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace kavrix_test {

// The recording host in a child process (see programs/recording_host.c),
// its standard output read up to "started".
class RecordingHost {
 public:
  // `extra`: more members for the options of its video recordings (such as
  // "\"audio\":\"system\""), or empty.
  RecordingHost(const std::string& dir, double seconds, const char* mode,
                const std::string& extra = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string secs = std::to_string(seconds);
    char* argv[] = {const_cast<char*>(KAVRIX_RECORDING_HOST), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(secs.c_str()), const_cast<char*>(mode),
                    extra.empty() ? nullptr : const_cast<char*>(extra.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    char c;
    while (pid_ > 0 && said.find("started\n") == std::string::npos && read(out[0], &c, 1) == 1) {
      said += c;
    }
    started_ = said.find("started\n") != std::string::npos;
    close(out[0]);
  }
  ~RecordingHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_status();
    }
  }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  bool started() const { return started_; }
  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  int wait_status() {
    int status = -1;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace kavrix_test
