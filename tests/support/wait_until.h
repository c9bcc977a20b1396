// Waiting for a state instead of for a while: a worker that has made its
// frames, a file that has grown, a peer that has taken a connection.
#pragma once

#include <chrono>
#include <thread>

namespace kavrix_test {

// Asks `done` every `step` until it says true, or until `limit` has passed;
// gives its last answer. The limit is for a state that never comes (the test
// then fails instead of hanging), so it is far beyond what a loaded machine
// needs; the step is short, so that the wait ends soon after the state comes.
template <typename Predicate>
bool wait_until(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace kavrix_test
