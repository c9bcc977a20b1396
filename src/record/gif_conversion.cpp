#include "record/gif_conversion.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_size.h"

extern char** environ;

namespace kavrix {

std::vector<std::string> gif_conversion_arguments(const char* input_path, const char* output_path,
                                                  int fps, int final_delay_cs) {
  std::string graph = kGifFilterGraph;
  if (fps > kGifMaxFps) graph = "fps=" + std::to_string(kGifMaxFps) + "," + graph;
  std::vector<std::string> args = {"ffmpeg", "-y", "-i", std::string("file:") + input_path,
                                   "-filter_complex", graph};
  // At kGifMaxFps every frame lasts one step of the fps filter, the last too.
  if (final_delay_cs >= 0 && fps <= kGifMaxFps) {
    args.push_back("-final_delay");
    args.push_back(std::to_string(final_delay_cs));
  }
  args.push_back(std::string("file:") + output_path);
  return args;
}

int gif_final_delay_cs(int64_t timeline_frames, int fps) {
  if (timeline_frames <= 0 || fps <= 0) return -1;
  // Times of the time line in hundredths, rounded to the nearest.
  auto centiseconds = [fps](int64_t slot) { return (slot * 100 + fps / 2) / fps; };
  const int64_t delay = centiseconds(timeline_frames) - centiseconds(timeline_frames - 1);
  return static_cast<int>(std::min<int64_t>(delay, 65535));
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = attr_ok_ &&
          posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
#endif
    // The worker runs with every signal blocked; the child must not inherit
    // that, nor handlers the host installed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A process group of its own: a Ctrl-C on the host's terminal, or a
    // signal sent to the host's group, leaves the conversion to finish.
    ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETPGROUP) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
  bool attr_ok_ = false;
};

// Gives `result` and, where there is room, the reason in `error`.
int conversion_failed(int result, char* error, std::size_t error_size, const char* reason,
                      int number = 0) {
  if (error && error_size > 0) {
    std::snprintf(error, error_size, "gif conversion failed: %s", reason);
    if (number != 0) {
      const std::size_t used = std::strlen(error);
      std::snprintf(error + used, error_size - used, " %d", number);
    }
  }
  return result;
}

}  // namespace

int run_gif_conversion(const char* input_path, const char* output_path, int fps, char* error,
                       std::size_t error_size, int final_delay_cs) {
  std::vector<std::string> args =
      gif_conversion_arguments(input_path, output_path, fps, final_delay_cs);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // ffmpeg would wait in open() on a FIFO until a reader came.
  if (names_pipe_or_socket(output_path)) {
    return conversion_failed(-1, error, error_size, "output is a pipe or socket");
  }
  SpawnSetup setup;
  if (!setup.ok()) return conversion_failed(-1, error, error_size, "could not start ffmpeg");
  pid_t pid = -1;
  const int spawn_rc =
      posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
  if (spawn_rc != 0) {
    return conversion_failed(-1, error, error_size, "could not start ffmpeg: errno", spawn_rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {  // reaped elsewhere (SIGCHLD ignored, say)
      return conversion_failed(-1, error, error_size, "ffmpeg could not be waited for");
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return conversion_failed(status, error, error_size, "exit status", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return conversion_failed(status, error, error_size, "killed by signal", WTERMSIG(status));
  }
  return status;
}

}  // namespace kavrix
