#include "record/shared_screen.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <new>

#include "record/capture_loop.h"
#include "record/damage_capture.h"
#include "record/frame_times.h"
#include "common/monotonic_clock.h"
#include "x11/change_watch.h"
#include "x11/display_info.h"

namespace kavrix {

std::atomic<bool> g_share_screen_captures{true};

namespace {

// How long a reader waits at a time before it looks at its stop request.
constexpr auto kReaderPoll = std::chrono::milliseconds(20);
// How long the end of a capture waits for its thread before it shuts the
// connection down under a request that the server does not answer.
constexpr auto kEndWait = std::chrono::milliseconds(1000);

}  // namespace

std::shared_ptr<SharedScreen> SharedScreen::start(XConnectionPtr& conn, Window root,
                                                  const GrabRect& rect) {
  if (!conn || conn->dead() || root == 0) return nullptr;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(conn->display(), root, &attributes) || conn->dead()) return nullptr;
  std::shared_ptr<SharedScreen> screen(new (std::nothrow) SharedScreen(std::move(conn), root));
  if (!screen) return nullptr;
  // The first recording's rectangle, which must lie on the screen: the
  // capture reads that, and serves the recordings whose rectangles it holds.
  const bool on_screen = rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
                         static_cast<int64_t>(rect.x) + rect.width <= attributes.width &&
                         static_cast<int64_t>(rect.y) + rect.height <= attributes.height;
  screen->rect_ = rect;
  if (!on_screen) {
    conn = std::move(screen->conn_);
    return nullptr;
  }
  auto give_back = [&] {
    screen->watch_.reset();
    screen->grabber_.reset();
    conn = std::move(screen->conn_);
    return nullptr;
  };
  // Watched before the first read: whatever changes after it is reported.
  screen->watch_ = std::make_unique<ChangeWatch>(screen->conn_.get(), root, 0, root);
  if (!screen->watch_->damage_known()) screen->watch_.reset();
  screen->grabber_ = std::make_unique<FrameGrabber>(screen->conn_.get(), root, rect);
  const GrabView first = screen->grabber_->grab(0);
  // Shared only where every reader finds the picture where it lies: read
  // through shared memory, in BGRA, the whole screen.
  if (screen->conn_->dead() || !first.whole || !first.from_screen ||
      !screen->grabber_->grabs_in_bands() ||
      first.pixels != screen->grabber_->banded_view().pixels) {
    return give_back();
  }
  screen->pixels_ = first.pixels;
  screen->stride_ = first.stride;
  screen->last_whole_ms_ = now_ms();
  screen->reads_.store(1);
  screen->whole_reads_.store(1);
  // Good for a first slot up to now: the recordings' time lines start now.
  const int64_t now = now_ms();
  screen->timeline_start_ms_ = now;
  screen->publish(true, {}, now, now + 1);
  // A second descriptor of the socket, which the end may shut down while
  // the thread closes the connection.
  screen->socket_ = fcntl(screen->conn_->socket_fd(), F_DUPFD_CLOEXEC, 0);
  try {
    screen->thread_ = std::thread(&SharedScreen::run, screen.get());
  } catch (...) {
    return give_back();
  }
  return screen;
}

SharedScreen::SharedScreen(XConnectionPtr conn, Window root) : conn_(std::move(conn)), root_(root) {}

SharedScreen::~SharedScreen() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kEndWait, [&] { return ended_; })) {
      // The thread waits for a server that no longer answers: the request
      // fails once the socket's reading side is shut, and the connection
      // counts as lost.
      if (socket_ >= 0) (void)shutdown(socket_, SHUT_RD);
    }
    lock.unlock();
    thread_.join();
  }
  // The thread has closed them, unless it never ran.
  watch_.reset();
  grabber_.reset();
  conn_.reset();
  if (socket_ >= 0) (void)close(socket_);
}

void SharedScreen::add_rate(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  rates_.push_back(fps);
  changed_.notify_all();
}

void SharedScreen::remove_rate(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find(rates_.begin(), rates_.end(), fps);
  if (it != rates_.end()) rates_.erase(it);
  changed_.notify_all();
}

bool SharedScreen::holds(const GrabRect& rect) const {
  return rect.width > 0 && rect.height > 0 && rect.x >= rect_.x && rect.y >= rect_.y &&
         static_cast<int64_t>(rect.x) + rect.width <= static_cast<int64_t>(rect_.x) + rect_.width &&
         static_cast<int64_t>(rect.y) + rect.height <= static_cast<int64_t>(rect_.y) + rect_.height;
}

int64_t SharedScreen::aligned_start(int64_t start_ms, int32_t fps) const {
  int32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t r : rates_) rate = std::max(rate, r);
  }
  if (fps <= 0 || rate <= 0 || rate % fps != 0) return start_ms;
  // The recording's first slot falls due at start + 1000 / fps (FramePacer);
  // the read due nearest to it, at timeline_start + k * 1000 / rate.
  const int64_t first_due = start_ms + 1000 / fps;
  const int64_t k = static_cast<int64_t>(std::llround(
      static_cast<double>(first_due - timeline_start_ms_) * rate / 1000.0));
  const int64_t read_due = timeline_start_ms_ + static_cast<int64_t>(std::floor(
                                                    static_cast<double>(k) * 1000.0 / rate));
  return start_ms + (read_due - first_due);
}

SharedScreen::State SharedScreen::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

SharedScreen::State SharedScreen::wait_for(int64_t due_ms, const std::atomic<int32_t>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (state_ != State::ready) return state_;
    // The latest read is at least as near to due_ms as the next one.
    if (sequence_ > 0 && due_ms_ + next_due_ms_ >= 2 * due_ms) return State::ready;
    if (stop.load()) return sequence_ > 0 ? State::ready : State::stopped;
    changed_.wait_for(lock, kReaderPoll);
  }
}

bool SharedScreen::read(const std::atomic<int32_t>& stop,
                        const std::function<void(const SharedPicture&)>& use) {
  // A capture stuck in a read that the server does not answer holds the
  // pixels: the reader looks at its stop request meanwhile.
  while (!pixels_mutex_.try_lock_shared_for(kReaderPoll)) {
    if (stop.load() || state() != State::ready) return false;
  }
  std::shared_lock<std::shared_timed_mutex> pixels(pixels_mutex_, std::adopt_lock);
  SharedPicture picture;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::ready) return false;
    picture.sequence = sequence_;
    picture.captured_ns = captured_ns_;
  }
  picture.pixels = pixels_;
  picture.stride = stride_;
  picture.x = rect_.x;
  picture.y = rect_.y;
  use(picture);
  return true;
}

ChangedRows SharedScreen::changes(int64_t since, int64_t sequence, int32_t first_row,
                                  int32_t rows) const {
  ChangedRows out;
  if (since <= 0 || sequence - since >= kKeptChanges || since > sequence) return out;  // whole
  std::vector<GrabRect> areas;
  for (int64_t s = since + 1; s <= sequence; ++s) {
    const Changes& c = kept_[s % kKeptChanges];
    if (c.sequence != s || c.whole) return out;
    for (const RowBand& b : c.rows) areas.push_back({0, b.first - first_row, 1, b.end - b.first});
  }
  out.set_unchanged();
  out.bands = rows_of(areas, rows);
  return out;
}

void SharedScreen::publish(bool whole, std::vector<RowBand> rows, int64_t due_ms,
                           int64_t next_due_ms) {
  const int64_t captured = monotonic_now_ns();
  std::lock_guard<std::mutex> lock(mutex_);
  ++sequence_;
  captured_ns_ = captured;
  Changes& c = kept_[sequence_ % kKeptChanges];
  c.sequence = sequence_;
  c.whole = whole;
  c.rows = std::move(rows);
  due_ms_ = due_ms;
  next_due_ms_ = next_due_ms;
  changed_.notify_all();
}

void SharedScreen::end(State state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::ready) state_ = state;
  changed_.notify_all();
}

bool SharedScreen::capture(int64_t now, int64_t due_ms, int64_t next_due_ms) {
  steps_.fetch_add(1);
  Display* display = conn_->display();
  bool whole = !watch_ || now - last_whole_ms_ >= kDamageRefreshMs;
  std::vector<GrabRect> areas;
  // Held from the round trip on: the rows read are those that the damage
  // names at this moment, as close to it as they can be read (a change in
  // between would show in some rows now and in all of them only at the
  // next read).
  std::unique_lock<std::shared_timed_mutex> pixels(pixels_mutex_);
  if (watch_) {
    // Whatever the server did before this moment has been reported once
    // the round trip is back.
    XSync(display, False);
    watch_->collect(false);
    if (conn_->dead()) {
      end(State::lost);
      return false;
    }
    if (watch_->geometry_changed()) {
      end(State::failed);
      return false;
    }
    areas = watch_->take_damage();
  }
  std::vector<RowBand> rows;
  if (!whole) {
    // What lies outside the rectangle is none of its recordings'.
    const std::vector<GrabRect> inside = areas_within(areas, rect_);
    rows = rows_of(inside, rect_.height);
  }
  if (!whole && rows.empty()) {
    // The next request would empty the server's record; this one does now.
    XFlush(display);
    publish(false, {}, due_ms, next_due_ms);
    return true;
  }
  if (!whole && !grabber_->grab_rows(rows)) whole = true;
  if (whole) {
    rows.clear();
    const GrabView view = grabber_->grab(reads_.load());
    if (conn_->dead()) {
      end(State::lost);
      return false;
    }
    if (!view.whole || !view.from_screen || view.pixels != pixels_) {
      end(State::failed);
      return false;
    }
    last_whole_ms_ = now;
    whole_reads_.fetch_add(1);
  }
  reads_.fetch_add(1);
  publish(whole, std::move(rows), due_ms, next_due_ms);
  return true;
}

void SharedScreen::run() {
  int32_t fps = 0;
  FramePacer pacer(1, now_ms());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (quit_) break;
    if (rates_.empty()) {
      // Nobody takes pictures (the first recording has yet to join).
      changed_.wait(lock);
      continue;
    }
    const int32_t want = std::max(*std::max_element(rates_.begin(), rates_.end()), 1);
    if (want != fps) {
      // A new time line at the new rate, in the phase of the first: the
      // slots of the recordings aligned with it stay so.
      fps = want;
      pacer = FramePacer(fps, timeline_start_ms_);
    }
    const PaceStep step = pacer.before_frame(now_ms());
    if (step.sleep_ms > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(step.sleep_ms));
      continue;  // the rate or the end may have come meanwhile
    }
    const int64_t due = pacer.next_due_ms();
    pacer.frame_taken();
    const int64_t next_due = pacer.next_due_ms();
    lock.unlock();
    const bool going = capture(now_ms(), due, next_due);
    lock.lock();
    if (!going) break;
  }
  lock.unlock();
  {
    // Closed by the thread that used it: Xlib leaves a connection that was
    // lost during a request to the thread that sent it. No reader holds the
    // pixels, and none takes them any more.
    std::unique_lock<std::shared_timed_mutex> pixels(pixels_mutex_);
    end(State::failed);
    watch_.reset();
    grabber_.reset();
    conn_.reset();
  }
  lock.lock();
  ended_ = true;
  changed_.notify_all();
}

SharedScreenLease::SharedScreenLease(std::shared_ptr<SharedScreen> screen, int32_t fps)
    : screen_(std::move(screen)), fps_(fps) {}

void SharedScreenLease::set_taking(bool taking) {
  if (taking == taking_) return;
  taking_ = taking;
  if (taking) {
    screen_->add_rate(fps_);
  } else {
    screen_->remove_rate(fps_);
  }
}

SharedScreenLease::~SharedScreenLease() {
  if (taking_) screen_->remove_rate(fps_);
  // The last lease ends the capture, here.
  screen_.reset();
}

namespace {

struct Registry {
  std::mutex mutex;
  struct Entry {
    std::string key;
    pid_t owner;
    std::weak_ptr<SharedScreen> screen;
  };
  std::vector<Entry> entries;
  // The keys whose capture a recording is starting: the others of the same
  // screen wait for it (`settled`) rather than start one each.
  std::vector<std::string> starting;
  std::condition_variable settled;
};

// Never destroyed: a capture may end while the process exits.
Registry* g_registry = new Registry;

// A child forked while a capture ran has neither its thread nor a say over
// its connection: it forgets them (leaving their memory) and starts afresh.
void forget_after_fork() { g_registry = new (std::nothrow) Registry; }

Registry* registry() {
  static const bool hooked = pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
  (void)hooked;
  return g_registry;
}

std::string screen_key(int32_t display_index) {
  const char* name = std::getenv("DISPLAY");
  return std::string(name ? name : "") + '\n' + std::to_string(display_index);
}

// A live capture under `key` that holds `rect`, with the registry locked. A
// capture that ended, whose last reference this may have been, goes into
// `dropped`, to be destroyed (its thread joined) after the lock is released.
std::shared_ptr<SharedScreen> find_screen(Registry& r, const std::string& key, const GrabRect& rect,
                                          std::vector<std::shared_ptr<SharedScreen>>* dropped) {
  const pid_t self = getpid();
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->screen.expired()) {
      it = r.entries.erase(it);
      continue;
    }
    if (it->key == key && it->owner == self) {
      std::shared_ptr<SharedScreen> screen = it->screen.lock();
      if (screen && screen->state() == SharedScreen::State::ready) {
        if (screen->holds(rect)) return screen;
      } else if (screen) {
        dropped->push_back(std::move(screen));
      }
    }
    ++it;
  }
  return nullptr;
}

bool starting(const Registry& r, const std::string& key) {
  return std::find(r.starting.begin(), r.starting.end(), key) != r.starting.end();
}

}  // namespace

std::unique_ptr<SharedScreenLease> join_shared_screen(int32_t display_index, const GrabRect& rect,
                                                      int32_t fps,
                                                      const std::atomic<int32_t>& stop,
                                                      XConnectionPtr* own, bool* opened) {
  *opened = false;
  if (!g_share_screen_captures.load()) return nullptr;
  Registry* r = registry();
  if (!r) return nullptr;
  const std::string key = screen_key(display_index);
  auto lease_of = [&](std::shared_ptr<SharedScreen> screen) {
    screen->add_rate(fps);
    return std::make_unique<SharedScreenLease>(std::move(screen), fps);
  };
  // Declared before the lock: released after it.
  std::vector<std::shared_ptr<SharedScreen>> dropped;
  std::unique_lock<std::mutex> lock(r->mutex);
  for (;;) {
    // A rectangle that no capture of the screen holds gets a capture of its
    // own, which later recordings inside it share.
    if (std::shared_ptr<SharedScreen> screen = find_screen(*r, key, rect, &dropped)) {
      return lease_of(std::move(screen));
    }
    if (!starting(*r, key)) break;
    if (stop.load()) {
      *opened = true;  // and none: the recording ends before its first picture
      return nullptr;
    }
    r->settled.wait_for(lock, kReaderPoll);
  }
  r->starting.push_back(key);
  lock.unlock();
  std::shared_ptr<SharedScreen> screen;
  {
    // The others of the screen learn the outcome, whatever it is.
    struct Settle {
      Registry* r;
      const std::string& key;
      std::shared_ptr<SharedScreen>& screen;
      ~Settle() {
        std::lock_guard<std::mutex> settle_lock(r->mutex);
        r->starting.erase(std::find(r->starting.begin(), r->starting.end(), key));
        if (screen) r->entries.push_back({key, getpid(), screen});
        r->settled.notify_all();
      }
    } settle{r, key, screen};
    // Opened here, on the recording's thread, whose stop can end the attempt.
    *opened = true;
    XConnectionPtr conn = XConnection::open_for_worker();
    if (!conn) return nullptr;
    Display* display = conn->display();
    const Window root = RootWindow(display, select_screen(display, display_index));
    screen = SharedScreen::start(conn, root, rect);
    if (!screen) {
      *own = std::move(conn);
      return nullptr;
    }
  }
  lock.lock();
  return lease_of(std::move(screen));
}

int shared_screen_count() {
  Registry* r = registry();
  if (!r) return 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  int count = 0;
  for (const auto& e : r->entries) {
    if (!e.screen.expired()) ++count;
  }
  return count;
}

SharedScreenCounts shared_screen_counts() {
  SharedScreenCounts counts;
  Registry* r = registry();
  if (!r) return counts;
  std::lock_guard<std::mutex> lock(r->mutex);
  for (const auto& e : r->entries) {
    if (std::shared_ptr<SharedScreen> screen = e.screen.lock()) {
      counts.steps += screen->steps();
      counts.reads += screen->reads();
      counts.whole_reads += screen->whole_reads();
    }
  }
  return counts;
}

void for_each_shared_screen_socket(const std::function<void(int fd)>& use) {
  Registry* r = registry();
  if (!r) return;
  std::lock_guard<std::mutex> lock(r->mutex);
  for (const auto& e : r->entries) {
    if (std::shared_ptr<SharedScreen> screen = e.screen.lock()) use(screen->socket());
  }
}

}  // namespace kavrix
