/*
 * One mutex guards both the handle map and a counter that only rises; callers get shared pointers,
 * so they can use a grabber without holding the lock.
 */
#include "grab/grabber_table.h"

#include <climits>
#include <mutex>
#include <unordered_map>

#include "grab/grabber.h"

namespace kavrix {

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<int32_t, std::shared_ptr<Grabber>> open;
  int32_t next = 1;
};

Table& table() {
  // Never destroyed: a grabber left open at exit is the host's, and its
  // connection may belong to a stalled server that its destructor would
  // wait for.
  static Table* t = new Table;
  return *t;
}

// Needs the mutex held and a handle missing from the map: with next at 4, 3 is closed, while 4, 0
// and -1 were never opened.
HandleState state_of(const Table& t, int32_t handle) {
  return handle >= 1 && handle < t.next ? HandleState::closed : HandleState::never_opened;
}

}  // namespace

int32_t add_grabber(std::unique_ptr<Grabber> grabber) {
  Table& t = table();
  // Declared before the lock, so a grabber refused below is destroyed after the mutex is released.
  std::shared_ptr<Grabber> shared(std::move(grabber));
  std::lock_guard<std::mutex> lock(t.mutex);
  // Stopping here keeps next++ from overflowing; the last handle given is INT32_MAX - 1.
  if (t.next == INT32_MAX) return 0;
  const int32_t handle = t.next++;
  t.open.emplace(handle, std::move(shared));
  return handle;
}

std::shared_ptr<Grabber> find_grabber(int32_t handle, HandleState* state) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.open.find(handle);
  if (it == t.open.end()) {
    *state = state_of(t, handle);
    return nullptr;
  }
  *state = HandleState::open;
  return it->second;
}

std::shared_ptr<Grabber> remove_grabber(int32_t handle, HandleState* state) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.open.find(handle);
  if (it == t.open.end()) {
    *state = state_of(t, handle);
    return nullptr;
  }
  *state = HandleState::open;
  // Moved out first, so the erase runs no grabber's destructor under the lock.
  std::shared_ptr<Grabber> g = std::move(it->second);
  t.open.erase(it);
  return g;
}

}  // namespace kavrix
