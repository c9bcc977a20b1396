/*
 * Runs a PulseAudio server and pacat streams as child processes. The PulseServer constructor makes
 * a private folder, points the environment at it, spawns the server, polls with pactl until it
 * answers, then starts a silent TonePlayer on each sink and reads briefly from both monitors.
 * Children inherit the environment, so it has to be set before the first spawn. It is also
 * process-wide, so servers whose lives overlap must be destroyed in reverse order. When a step
 * fails, pid_ ends up at -1 and ok() is false.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "wait_until.h"

namespace kavrix_test {

namespace {

// Starts `args` with stdin from `input` (or /dev/null) and the rest to
// /dev/null; dies with the test process.
pid_t spawn(std::vector<std::string> args, const std::string& input = {}) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // On Linux the signal comes when the thread that forked ends, and the setting survives execvp.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Had the parent died before the prctl, no signal would ever come; a changed parent pid reveals
  // that.
  if (getppid() != parent) _exit(127);
  int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
  int devnull = open("/dev/null", O_RDWR);
  if (in >= 0) dup2(in, 0);
  if (devnull >= 0) {
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process.
  _exit(127);
}

// Gives the exit code, or -1 if the fork failed or a signal ended the program.
int run(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps unset apart from set-but-empty, so that put_back can restore either.
void remember(const char* name, bool* had, std::string* old) {
  const char* v = std::getenv(name);
  *had = v != nullptr;
  if (v) *old = v;
}

void put_back(const char* name, bool had, const std::string& old) {
  if (had) {
    setenv(name, old.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/kavrix-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string runtime = dir_ + "/run";
  const std::string home = dir_ + "/home";
  mkdir(runtime.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  const std::string socket = runtime + "/native";
  remember("XDG_RUNTIME_DIR", &had_runtime_, &old_runtime_);
  remember("PULSE_SERVER", &had_server_, &old_server_);
  remember("HOME", &had_home_, &old_home_);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  const pid_t pid = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                           "--use-pid-file=no", "--disable-shm=yes",
                           "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                           "--load=module-null-sink sink_name=kx_sink",
                           "--load=module-null-sink sink_name=kx_mic"});
  if (pid < 0) {
    error_ = "fork failed";
    return;
  }
  pid_ = pid;
  // Ready once it takes the default source.
  const bool up = wait_until(
      [&] {
        // waitpid gives 0 only while the server still runs, so pactl is not tried against one that
        // has exited.
        return waitpid(pid_, nullptr, WNOHANG) == 0 &&
               run({"pactl", "set-default-source", "kx_mic.monitor"}) == 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (!up || run({"pactl", "set-default-sink", "kx_sink"}) != 0) {
    error_ = "pulseaudio did not start";
    end_process(pid_);
    pid_ = -1;
    return;
  }
  keep_sink_ = std::make_unique<TonePlayer>("kx_sink", 0, 0);
  keep_mic_ = std::make_unique<TonePlayer>("kx_mic", 0, 0);
  for (const char* monitor : {"kx_sink.monitor", "kx_mic.monitor"}) {
    const std::string take = std::string("timeout 20 parec --raw --latency-msec=20 -d ") +
                             monitor + " | head -c 19200 > /dev/null";
    if (!keep_sink_->ok() || !keep_mic_->ok() || run({"sh", "-c", take}) != 0) {
      error_ = std::string("the monitor ") + monitor + " delivers nothing";
      kill_server();
      return;
    }
  }
}

// Calling it again does nothing, so the destructor can follow a test's own call.
void PulseServer::kill_server() {
  if (pid_ > 0) end_process(pid_);
  pid_ = -1;
  keep_sink_.reset();
  keep_mic_.reset();
}

PulseServer::~PulseServer() {
  kill_server();
  put_back("XDG_RUNTIME_DIR", had_runtime_, old_runtime_);
  put_back("PULSE_SERVER", had_server_, old_server_);
  put_back("HOME", had_home_, old_home_);
  if (!dir_.empty()) {
    // With an error code, remove_all reports failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

TonePlayer::TonePlayer(const std::string& sink, double hz, double amplitude) {
  char tmpl[] = "/tmp/kavrix-tone-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return;
  // Set before the write, so that the destructor removes the file even if the write fails.
  file_ = tmpl;
  // 30 s of mono float samples at 48 kHz: longer than any test records.
  constexpr int kRate = 48000;
  std::vector<float> samples(static_cast<std::size_t>(kRate) * 30);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // At 480 Hz a period spans 48000 / 480 = 100 samples, so sample 25 holds the peak,
    // `amplitude`. Zero amplitude gives silence.
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
  }
  const auto bytes = static_cast<ssize_t>(samples.size() * sizeof(float));
  const bool written = write(fd, samples.data(), static_cast<std::size_t>(bytes)) == bytes;
  close(fd);
  if (!written) return;
  // The file has no header, so format, rate and channels must match the samples written above.
  pid_ = spawn({"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
                "--rate=48000", "--channels=1", "--latency-msec=20"},
               file_);
}

TonePlayer::~TonePlayer() {
  if (pid_ > 0) end_process(pid_);
  // Removed only now because the child opens the file by name, at some point after the fork.
  if (!file_.empty()) unlink(file_.c_str());
}

}  // namespace kavrix_test
