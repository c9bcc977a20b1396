// The test programs' main: GoogleTest's, run on X displays of the tests'
// own (see private_displays.h), plus a watch for tests that hang.
//
// A test that runs far longer than any test should (KAVRIX_TEST_HANG_S
// seconds, 120 by default) gets a report on stderr, and in
// $KAVRIX_HANG_DIR/<program>-XXXXXX.txt where that is set: the test's name,
// the process tree, and the stacks of this process and its children where
// gdb is installed. The test itself goes on, and the harness's own timeout
// still ends it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_displays.h"

extern char** environ;

namespace {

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

// Writes where the test process `tests` is (the process tree, the stacks of
// it and its children) to stderr and to $KAVRIX_HANG_DIR.
void report(const std::string& name, pid_t tests, int limit_s) {
  char path[] = "/tmp/kavrix-hang-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  unlink(path);
  const std::string head = "=== hang watch: " + name + " has run for " +
                           std::to_string(limit_s) + " s (pid " + std::to_string(tests) + ")\n";
  (void)!write(fd, head.data(), head.size());
  // Every process but the kernel's threads.
  run_into({"ps", "-N", "--ppid", "2", "-p", "2", "-o", "pid,ppid,stat,etimes,wchan:24,args",
            "--forest"},
           fd);
  if (have_gdb()) {
    std::vector<pid_t> targets{tests};
    for (pid_t p : descendants_of(tests)) {
      if (p != getpid() && targets.size() < 8) targets.push_back(p);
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
    std::ifstream comm("/proc/" + std::to_string(tests) + "/comm");
    std::getline(comm, program);
    // Test programs run in PID namespaces of their own, where pids repeat:
    // the name is made unique.
    std::string name = std::string(dir) + "/" + program + "-XXXXXX.txt";
    const int out = mkstemps(name.data(), 4);
    if (out >= 0) {
      (void)!write(out, text.data(), text.size());
      close(out);
    }
  }
}

// The watch is a process of its own, not a thread: the tests fork children
// that start threads, which a process with a thread of its own would make
// unsafe (a lock held by that thread at the fork stays held in the child,
// and ThreadSanitizer ends such a child). The test process tells it over a
// socket when a test starts ("S" and the name) and ends ("E"); the watch
// ends with the test process.
class HangWatch : public testing::EmptyTestEventListener {
 public:
  explicit HangWatch(int limit_s) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    const pid_t tests = getpid();
    const pid_t watch = fork();
    if (watch < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (watch == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != tests) _exit(0);
      watch_over(fds[1], tests, limit_s);
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
    // The watch may read this process's stacks where ptrace is confined to
    // descendants.
    prctl(PR_SET_PTRACER, watch, 0, 0, 0);
  }

  void OnTestStart(const testing::TestInfo& info) override {
    tell("S" + std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const testing::TestInfo&) override { tell("E"); }

 private:
  void tell(const std::string& message) {
    if (fd_ >= 0) (void)send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  }

  [[noreturn]] static void watch_over(int fd, pid_t tests, int limit_s) {
    std::string name;
    bool running = false, reported = false;
    Clock::time_point started;
    for (;;) {
      int timeout = -1;
      if (running && !reported) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            started + std::chrono::seconds(limit_s) - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        char message[4096];
        const ssize_t n = recv(fd, message, sizeof message, 0);
        if (n <= 0) _exit(0);  // the test process has ended
        running = message[0] == 'S';
        if (running) {
          name.assign(message + 1, static_cast<size_t>(n - 1));
          started = Clock::now();
          reported = false;
        }
        continue;
      }
      if (running && !reported) {
        report(name, tests, limit_s);
        reported = true;
      }
    }
  }

  int fd_ = -1;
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
  // Not while listing the tests: that has to be quick and quiet.
  if (!testing::GTEST_FLAG(list_tests)) {
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(limit_s));
  }
  return RUN_ALL_TESTS();
}
