// The tests' X servers end with the test process that started them, also
// when that process ends without stopping them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "xvfb_server.h"

namespace {

// Gone, or a zombie that its new parent has yet to reap.
bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(TestServers, AChildTestProcessEndedByAnXErrorLeavesNoServer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    kavrix_test::XvfbServer server({64, 48, 24, 1});
    const pid_t server_pid = server.ok() ? server.pid() : -1;
    (void)!write(fds[1], &server_pid, sizeof server_pid);
    close(fds[1]);
    Display* display = server.ok() ? XOpenDisplay(server.name().c_str()) : nullptr;
    if (!display) _exit(3);
    // A request on a window that does not exist: Xlib's default handler
    // prints the error and exits the process, past the server's destructor.
    XDestroyWindow(display, 0x7ffffff);
    XSync(display, False);
    _exit(0);
  }
  close(fds[1]);
  pid_t server_pid = -1;
  const bool got = read(fds[0], &server_pid, sizeof server_pid) == sizeof server_pid;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(got);
  ASSERT_GT(server_pid, 0) << "the child could not start a server";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1) << "the X error did not end the child";

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_gone(server_pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(server_pid)) << "the server outlived its test process";
  if (!process_gone(server_pid)) kill(server_pid, SIGKILL);
}

}  // namespace
