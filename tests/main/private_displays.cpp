#include "private_displays.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavrix_test {

namespace {

constexpr const char* kMarker = "KAVRIX_TEST_PRIVATE_DISPLAYS";
constexpr const char* kSocketDir = "/tmp/.X11-unix";
// Where an X server started as root writes its compiled keymap, as
// server-<display>.xkm: two servers of one number in two namespaces would
// write the same file.
constexpr const char* kKeymapDir = "/var/lib/xkb";

// Once inside the new namespaces there is no way back: a step that fails
// there ends the process with the reason.
[[noreturn]] void give_up(const char* step) {
  std::fprintf(stderr, "private displays: %s: %s\n", step, std::strerror(errno));
  std::fflush(stderr);
  _exit(125);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The new network namespace has a loopback interface that is down.
bool bring_up_loopback() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

// The status to exit with for a child that ended with `status`. A signal
// is named on stderr, since the harness sees only the exit code.
int exit_code_of(int status, bool say) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (say) {
      std::fprintf(stderr, "private displays: the tests ended by signal %d (%s)\n",
                   WTERMSIG(status), strsignal(WTERMSIG(status)));
      std::fflush(stderr);
    }
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// Where a keeper sends SIGTERM and SIGHUP on: the process it waits for.
volatile sig_atomic_t g_forward_to = 0;

void forward_signal(int sig) {
  if (g_forward_to > 0) kill(static_cast<pid_t>(g_forward_to), sig);
}

// A keeper passes SIGTERM and SIGHUP on, and leaves SIGINT and SIGQUIT
// (which a terminal sends to the whole process group) to the tests alone.
void become_keeper_of(pid_t child) {
  g_forward_to = child;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
}

// Waits for `child`, reaping whatever else is handed over meanwhile (the
// namespace's first process adopts every orphan in it), then exits with the
// child's status.
[[noreturn]] void keep(pid_t child, bool say) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid == child) _exit(exit_code_of(status, say));
    if (pid < 0 && errno != EINTR) _exit(1);
  }
}

}  // namespace

bool in_private_displays() {
  const char* v = std::getenv(kMarker);
  return v && std::strcmp(v, "1") == 0;
}

PrivateDisplays enter_private_displays(std::string* why) {
  if (in_private_displays()) return PrivateDisplays::already;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  constexpr int kFlags = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID;
  if (unshare(kFlags) != 0) {
    const int as_is = errno;
    // Without privileges: a user namespace of our own gives them, for
    // these namespaces only.
    if (unshare(CLONE_NEWUSER | kFlags) != 0) {
      if (why) {
        *why = std::string("unshare: ") + std::strerror(as_is) + "; in a user namespace: " +
               std::strerror(errno);
      }
      return PrivateDisplays::unavailable;
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      give_up("mapping the user into its namespace");
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    give_up("making the mounts private");
  }
  if (mkdir(kSocketDir, 01777) == 0) {
    chmod(kSocketDir, 01777);  // past the umask, as an X server makes it
  } else if (errno != EEXIST) {
    give_up("mkdir /tmp/.X11-unix");
  }
  if (mount("tmpfs", kSocketDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    give_up("mounting a tmpfs on /tmp/.X11-unix");
  }
  struct stat keymaps;
  if (stat(kKeymapDir, &keymaps) == 0 && S_ISDIR(keymaps.st_mode) &&
      mount("tmpfs", kKeymapDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    give_up("mounting a tmpfs on /var/lib/xkb");
  }
  if (!bring_up_loopback()) give_up("bringing up the loopback interface");
  setenv(kMarker, "1", 1);
  // Nor does a sound server of the machine's answer: tests that want one
  // start their own and point PULSE_SERVER at it.
  setenv("PULSE_SERVER", "unix:/tmp/.X11-unix/no-sound-server", 1);

  // The first child is the PID namespace's first process: when it ends,
  // everything still running in the namespace ends with it.
  const pid_t first = fork();
  if (first < 0) give_up("fork");
  if (first > 0) {
    become_keeper_of(first);
    keep(first, false);
  }
  // The namespace ends when the keeper outside does, even when it is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    give_up("mounting /proc for the new PID namespace");
  }
  const pid_t tests = fork();
  if (tests < 0) give_up("fork");
  if (tests > 0) {
    become_keeper_of(tests);
    keep(tests, true);
  }
  return PrivateDisplays::entered;
}

}  // namespace kavrix_test
