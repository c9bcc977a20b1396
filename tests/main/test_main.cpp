// The test programs' main: GoogleTest's, run on X displays of the tests'
// own (see private_displays.h), plus a watch for tests that hang.
//
// A test that runs far longer than any test should (KAVRIX_TEST_HANG_S
// seconds, 120 by default) gets a report on stderr, and in
// $KAVRIX_HANG_DIR/<program>-<pid>.txt where that is set: the test's name,
// the process tree, and the stacks of this process and its children where
// gdb is installed. The test itself goes on, and the harness's own timeout
// still ends it. (Not under ThreadSanitizer: see main.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_displays.h"

extern char** environ;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using Clock = std::chrono::steady_clock;

// Runs `argv` with its output in `out_fd`, and waits for it (at most 60 s).
void run_into(std::vector<std::string> argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The processes below `root`, nearest first.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent_of.emplace_back(pid, ppid);
    }
    closedir(proc);
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

bool have_gdb() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/gdb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

class HangWatch : public testing::EmptyTestEventListener {
 public:
  // The watching thread takes no signals: the tests' own handlers and
  // masks stay as if it were not there.
  explicit HangWatch(int limit_s) : limit_s_(limit_s), state_(new State) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = new std::thread([this] { watch(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~HangWatch() override {
    // A child that a test forked and that ends through exit() has no
    // watching thread, and a copy of the state as the thread left it (a
    // waiter on the condition, maybe a locked mutex): only the parent stops
    // and frees them.
    if (getpid() != owner_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_all();
    thread_->join();
    delete thread_;
    delete state_;
  }

  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->name = std::string(info.test_suite_name()) + "." + info.name();
      state_->started = Clock::now();
      state_->running = true;
      ++state_->test;
    }
    state_->wake.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running = false;
    }
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string name;
    Clock::time_point started;
    bool running = false;
    uint64_t test = 0;
  };

  // Sleeps until the running test reaches the limit, and wakes at once when
  // the test ends, another starts, or the program ends.
  void watch() {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stop) {
      if (!s.running) {
        s.wake.wait(lock, [&] { return s.stop || s.running; });
        continue;
      }
      const uint64_t test = s.test;
      const auto limit = s.started + std::chrono::seconds(limit_s_);
      if (s.wake.wait_until(lock, limit, [&] { return s.stop || !s.running || s.test != test; })) {
        continue;
      }
      const std::string name = s.name;
      lock.unlock();
      report(name);
      lock.lock();
      // One report a test.
      s.wake.wait(lock, [&] { return s.stop || !s.running || s.test != test; });
    }
  }

  void report(const std::string& name) {
    char path[] = "/tmp/kavrix-hang-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    unlink(path);
    const pid_t self = getpid();
    const std::string head = "=== hang watch: " + name + " has run for " +
                             std::to_string(limit_s_) + " s (pid " + std::to_string(self) +
                             ")\n";
    (void)!write(fd, head.data(), head.size());
    // Every process but the kernel's threads.
    run_into({"ps", "-N", "--ppid", "2", "-p", "2", "-o", "pid,ppid,stat,etimes,wchan:24,args",
              "--forest"},
             fd);
    if (have_gdb()) {
      prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
      std::vector<pid_t> targets{self};
      for (pid_t p : descendants_of(self)) {
        if (targets.size() < 8) targets.push_back(p);
      }
      for (pid_t p : targets) {
        const std::string line = "=== stacks of " + std::to_string(p) + "\n";
        (void)!write(fd, line.data(), line.size());
        run_into({"gdb", "-batch", "-nx", "-p", std::to_string(p), "-ex", "thread apply all bt"},
                 fd);
      }
    }
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::fprintf(stderr, "%s", text.c_str());
    std::fflush(stderr);
    if (const char* dir = std::getenv("KAVRIX_HANG_DIR"); dir && *dir) {
      std::string program = "test";
      std::ifstream comm("/proc/self/comm");
      std::getline(comm, program);
      std::ofstream out(std::string(dir) + "/" + program + "-" + std::to_string(self) + ".txt");
      out << text;
    }
  }

  const int limit_s_;
  const pid_t owner_ = getpid();
  State* const state_;
  std::thread* thread_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread starts. Listing the tests needs no displays.
  if (!testing::GTEST_FLAG(list_tests)) {
    std::string why;
    kavrix_test::enter_private_displays(&why);
  }
  int limit_s = 120;
  if (const char* v = std::getenv("KAVRIX_TEST_HANG_S"); v && std::atoi(v) > 0) {
    limit_s = std::atoi(v);
  }
  // Not while listing the tests: that has to be quick and quiet. Nor under
  // ThreadSanitizer, which ends a child forked from a process with threads
  // as soon as it starts one, and the tests fork such children.
  if (!testing::GTEST_FLAG(list_tests) && !kThreadSanitizer) {
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(limit_s));
  }
  return RUN_ALL_TESTS();
}
