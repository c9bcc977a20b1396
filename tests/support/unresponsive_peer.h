// Listeners on 127.0.0.1:6000+N that stand for an X server at
// "127.0.0.1:N" that does not answer: one takes connections and never
// replies, one never completes a connection (its queue is full, so the
// kernel drops the handshake), and one replies with a single byte of the
// connection set-up and then nothing more. One more refuses every set-up at
// once, as a server does for a wrong cookie, and counts the connections.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavrix_test {

enum class PeerMode { kAcceptsSilently, kNeverConnects, kAnswersThenStalls, kRefuses };

const char* peer_mode_name(PeerMode mode);

class UnresponsivePeer {
 public:
  explicit UnresponsivePeer(PeerMode mode);
  ~UnresponsivePeer();
  UnresponsivePeer(const UnresponsivePeer&) = delete;
  UnresponsivePeer& operator=(const UnresponsivePeer&) = delete;

  bool ok() const { return listener_ >= 0; }
  const std::string& error() const { return error_; }
  std::string display_name() const;  // "127.0.0.1:N"

  // Closes the listener and every connection, so that a client still waiting
  // on it gets an error at once. Idempotent.
  void release();

  // The connections taken so far (kAnswersThenStalls and kRefuses).
  int accepted() const { return accepted_.load(); }

 private:
  bool fill_queue();
  void serve();

  PeerMode mode_;
  int listener_ = -1;
  int number_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> held_;  // fillers, or connections that got their one byte
  std::atomic<int> accepted_{0};
  std::thread server_;
  std::string error_;
};

}  // namespace kavrix_test
