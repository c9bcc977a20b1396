/*
 * Asks the sound server for its sources and blocks the caller until the answer, a failure or the
 * deadline. Checks of the environment and of a few paths come first; only if one of them hints at
 * a server does pulse() load libpulse and fill its table of functions. Session then drives a main
 * loop on the caller's own thread, and on_source fills the caller's vector through a Listing.
 * Since callbacks run inside that loop, the Listing needs no lock.
 */
#include "audio/source_list.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace kavrix {

namespace {

// libpulse's entry points, looked up once in a copy loaded on the first
// listing and kept loaded (it may keep pointers into itself in atexit and
// thread-local handlers).
struct Pulse {
  // True once the whole table is filled. After a failed look-up some pointers may be set and
  // others null, so check this before calling through one.
  bool loaded = false;
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_get_source_info_list) get_source_info_list = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_cancel) operation_cancel = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
};

// F is deduced from the field, so the cast takes the signature that libpulse's header declares.
template <typename F>
bool look_up(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// Loads once per process and keeps the outcome, a failure included: a libpulse installed later is
// not seen until a restart. RTLD_NOW makes unresolved symbols fail here rather than at a later
// call, and RTLD_LOCAL keeps the library's symbols out of other look-ups.
const Pulse& pulse() {
  static Pulse p;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) return;
    p.loaded = look_up(lib, "pa_mainloop_new", &p.mainloop_new) &&
               look_up(lib, "pa_mainloop_free", &p.mainloop_free) &&
               look_up(lib, "pa_mainloop_get_api", &p.mainloop_get_api) &&
               look_up(lib, "pa_mainloop_prepare", &p.mainloop_prepare) &&
               look_up(lib, "pa_mainloop_poll", &p.mainloop_poll) &&
               look_up(lib, "pa_mainloop_dispatch", &p.mainloop_dispatch) &&
               look_up(lib, "pa_context_new", &p.context_new) &&
               look_up(lib, "pa_context_unref", &p.context_unref) &&
               look_up(lib, "pa_context_connect", &p.context_connect) &&
               look_up(lib, "pa_context_disconnect", &p.context_disconnect) &&
               look_up(lib, "pa_context_get_state", &p.context_get_state) &&
               look_up(lib, "pa_context_get_source_info_list", &p.get_source_info_list) &&
               look_up(lib, "pa_operation_get_state", &p.operation_get_state) &&
               look_up(lib, "pa_operation_cancel", &p.operation_cancel) &&
               look_up(lib, "pa_operation_unref", &p.operation_unref);
  });
  return p;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Listing {
  std::vector<SoundSource>* out;
  bool complete = false;
  bool failed = false;
};

// Called with eol 0 per source, then once more with eol above 0 at the end of the list or below 0
// on an error. That last call carries no source.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol != 0) {
    (eol > 0 ? listing->complete : listing->failed) = true;
    return;
  }
  if (!info || listing->failed) return;
  // An exception must not travel up through libpulse's C frames, so it becomes a flag that run
  // checks.
  try {
    listing->out->push_back({info->name ? info->name : "",
                             info->description ? info->description : "",
                             info->monitor_of_sink != PA_INVALID_INDEX});
  } catch (...) {
    listing->failed = true;  // out of memory: no listing rather than half of one
  }
}

// The main loop, the context and the listing's operation, released in the
// reverse order of their making on every way out.
class Session {
 public:
  explicit Session(const Pulse& p) : p_(p) {}
  // Cancelling the operation first keeps on_source from being called again while the context is
  // torn down. The context goes before the loop whose API it uses.
  ~Session() {
    if (op_) {
      p_.operation_cancel(op_);
      p_.operation_unref(op_);
    }
    if (ctx_) {
      p_.context_disconnect(ctx_);
      p_.context_unref(ctx_);
    }
    if (loop_) p_.mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool run(Listing* listing, int64_t timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    loop_ = p_.mainloop_new();
    if (!loop_) return false;
    ctx_ = p_.context_new(p_.mainloop_get_api(loop_), "kavrix");
    if (!ctx_) return false;
    if (p_.context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      const pa_context_state_t state = p_.context_get_state(ctx_);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
      if (state == PA_CONTEXT_READY && !op_) {
        op_ = p_.get_source_info_list(ctx_, on_source, listing);
        if (!op_) return false;
      }
      if (listing->failed) return false;
      // Has to come before the next check: a finished listing's operation is no longer running
      // either, and would pass for a failure. An operation that ended with neither flag set will
      // bring no more callbacks.
      if (listing->complete) return true;
      if (op_ && p_.operation_get_state(op_) != PA_OPERATION_RUNNING) return false;
      const int64_t left_ms = deadline - now_ms();
      if (left_ms <= 0) return false;
      // Prepare takes microseconds: 1000 ms left gives 1000000. The remainder is worked out anew
      // on each turn, so frequent wake-ups cannot stretch the total wait. Prepare, poll and
      // dispatch must run in this order.
      if (p_.mainloop_prepare(loop_, static_cast<int>(left_ms * 1000)) < 0) return false;
      if (p_.mainloop_poll(loop_) < 0) return false;
      if (p_.mainloop_dispatch(loop_) < 0) return false;
    }
  }

 private:
  const Pulse& p_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_operation* op_ = nullptr;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether a server could answer at all: an address in the environment, a
// client configuration of the user's own (it may name a server), or a
// server's socket where libpulse looks for one. Where none is, a listing
// costs nothing, not the loading of libpulse and the libraries it needs.
bool sound_server_may_answer() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server && server[0]) return true;
  const char* config = std::getenv("PULSE_CLIENTCONFIG");
  if (config && config[0]) return true;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home && config_home[0] && exists(std::string(config_home) + "/pulse/client.conf")) {
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] && exists(std::string(home) + "/.config/pulse/client.conf")) return true;
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (runtime && runtime[0] && exists(std::string(runtime) + "/native")) return true;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] && exists(std::string(xdg) + "/pulse/native")) return true;
  // Reached when the variables are unset or lead to no file: for user id 1000 the first path is
  // /run/user/1000/pulse/native. A socket left behind also counts; the connection attempt then
  // decides.
  return exists("/run/user/" + std::to_string(getuid()) + "/pulse/native") ||
         exists("/run/pulse/native") || exists("/var/run/pulse/native");
}

}  // namespace

bool list_sound_sources(std::vector<SoundSource>* out, int64_t timeout_ms) {
  out->clear();
  if (!sound_server_may_answer()) return false;
  const Pulse& p = pulse();
  if (!p.loaded) return false;
  Listing listing{out};
  bool listed = false;
  try {
    Session session(p);
    listed = session.run(&listing, timeout_ms);
  } catch (...) {
    listed = false;
  }
  // Sources that arrived before a failure or the deadline are dropped, so the caller does not take
  // part of a list for the whole.
  if (!listed) out->clear();
  return listed;
}

}  // namespace kavrix
