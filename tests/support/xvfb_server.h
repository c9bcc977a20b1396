// A private Xvfb server for one test or suite, on a display number of its
// own (never :0 or :99 unless asked), stopped when the object goes away,
// and killed when the thread that started it ends without stopping it (the
// test process dies, say). On the tests' own displays
// (private_displays.h) no other program can take its number, even after it
// was killed, so a test can start a server on the same number again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavrix_test {

struct XvfbConfig {
  int width = 640;
  int height = 480;
  int depth = 24;
  int screens = 1;
  int display = -1;  // -1: the first free number from 20 up
  // Appended to the server's arguments, e.g. {"-extension", "MIT-SHM"}.
  std::vector<std::string> extra_args = {};
  // Runs TigerVNC's Xvnc instead, with one screen of width x height at
  // depth: a server whose screen RandR can resize (xrandr -s 1920x1200),
  // which Xvfb's cannot.
  bool resizable = false;
  // Put before "Xvfb" on the command line, e.g. {"unshare", "--ipc"}; the
  // server must keep the process (exec, no fork).
  std::vector<std::string> launcher = {};
};

class XvfbServer {
 public:
  explicit XvfbServer(const XvfbConfig& config = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":23"
  int number() const { return number_; }
  pid_t pid() const { return pid_; }

  // SIGKILL, then reap: the server vanishes without a goodbye.
  void kill_server();
  // SIGTERM, then reap (SIGKILL if it does not end within 10 s).
  void stop();
  // SIGSTOP / SIGCONT: a server that stops answering, and comes back.
  void pause();
  void resume();

 private:
  bool start_on(int number, const XvfbConfig& config);

  pid_t pid_ = -1;
  int number_ = -1;
  std::string name_;
  std::string error_;
};

// Whether a server runs on display `n`, or has left its traces there (a
// socket; outside the tests' own displays, a lock file too).
bool display_number_in_use(int n);

// Sets DISPLAY for its lifetime and puts the former value back afterwards.
class ScopedDisplayEnv {
 public:
  explicit ScopedDisplayEnv(const std::string& value);  // "" unsets DISPLAY
  ~ScopedDisplayEnv();

 private:
  bool had_;
  std::string old_;
};

}  // namespace kavrix_test
