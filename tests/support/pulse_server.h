// A private PulseAudio server for one test: its own runtime folder (with
// XDG_RUNTIME_DIR, PULSE_SERVER and HOME pointing there while it lives, so
// that no user configuration is read and nothing is autospawned), two null
// sinks, "kx_sink" (the default sink, whose monitor is "system") and
// "kx_mic" (whose monitor is the default source, "mic"). Killed at the end,
// and with the test process. A null sink with no stream renders in blocks
// of up to 2 s, so that its monitor delivers nothing that long: a silent
// stream of low latency plays into each sink for the server's whole life,
// and the server counts as started once both monitors deliver.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kavrix_test {

class TonePlayer;

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // SIGKILL, then reap: the server goes away mid-recording.
  void kill_server();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::unique_ptr<TonePlayer> keep_sink_, keep_mic_;
  std::string error_;
  std::string old_runtime_, old_server_, old_home_;
  bool had_runtime_ = false, had_server_ = false, had_home_ = false;
};

// Plays a sine tone of `hz` into the sink `sink` of the private server
// (pacat) until it goes away.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double hz, double amplitude = 0.5);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string file_;
};

}  // namespace kavrix_test
