// A private Xvfb server for one test or suite, on a display number of its
// own (never :0 or :99 unless asked), stopped when the object goes away.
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
  int display = -1;  // -1: the first free number from search_from up
  // Where the search for a free number starts (plus a few by the process
  // id). A test that kills its server and starts a new one on the same
  // number starts its search at kRestartableDisplays, where no other
  // search begins, so that no other test program takes the number in
  // between.
  int search_from = 20;
  // Appended to the server's arguments, e.g. {"-extension", "MIT-SHM"}.
  std::vector<std::string> extra_args = {};
  // Put before "Xvfb" on the command line, e.g. {"unshare", "--ipc"}; the
  // server must keep the process (exec, no fork).
  std::vector<std::string> launcher = {};
};

constexpr int kRestartableDisplays = 600;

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

// Keeps a killed server's display number away from other test programs,
// which start servers of their own meanwhile, until this one starts a server
// there again: a lock file naming this live process, as a server's would.
class DisplayReservation {
 public:
  explicit DisplayReservation(int number);
  ~DisplayReservation();
  DisplayReservation(const DisplayReservation&) = delete;
  DisplayReservation& operator=(const DisplayReservation&) = delete;
  bool held() const { return held_; }

 private:
  std::string path_;
  bool held_ = false;
};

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
