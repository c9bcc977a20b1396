// The exported grabber functions and the window list: argument checks, the
// handle table, codes and messages. No exception leaves this file.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/capture_options.h"
#include "common/last_error.h"
#include "grab/grabber.h"
#include "grab/grabber_table.h"
#include "kavrix.h"
#include "x11/window_list.h"
#include "x11/x_connection.h"

using namespace kavrix;

namespace {

// The grabber of `handle` for a call of this process; null with the code in
// `rc` and the message set otherwise.
std::shared_ptr<Grabber> usable(int32_t handle, int32_t* rc) {
  // `state` is read only when no grabber comes back. It separates a handle that was closed from
  // any other number without a grabber, so the caller gets a different code for each.
  HandleState state;
  std::shared_ptr<Grabber> g = find_grabber(handle, &state);
  if (!g) {
    if (state == HandleState::closed) {
      set_last_error("grabber %d is closed", handle);
      *rc = KAVRIX_E_CLOSED;
    } else {
      set_last_error("no grabber %d", handle);
      *rc = KAVRIX_E_HANDLE;
    }
    return nullptr;
  }
  // A fork copies the handle table, so a child finds its parent's grabber under the same number.
  // The pid comparison refuses it before the caller gets an object whose connection belongs to the
  // other process.
  if (g->owner() != getpid()) {
    set_last_error("grabber %d belongs to another process (pid %d)", handle,
                   static_cast<int>(g->owner()));
    *rc = KAVRIX_E_OTHER_PROCESS;
    return nullptr;
  }
  *rc = KAVRIX_OK;
  // The returned shared_ptr is a reference of the caller's own. A kavrix_grabber_close on another
  // thread during a long grab or wait therefore cannot destroy the grabber until that call
  // returns.
  return g;
}

// Ends the bad_alloc handlers below: an exception must not cross the extern "C" boundary, so a
// failed allocation becomes a code and a message.
int32_t out_of_memory() {
  set_last_error("out of memory");
  return KAVRIX_E_MEMORY;
}

// Runs before the handle is looked up, so a bad argument is reported even when the handle is bad
// too. Callers use `*order` only after a true result.
bool valid_grab_arguments(int32_t pixel_format, int32_t flags, kavrix_frame* frame,
                          PixelOrder* order) {
  if (!frame) {
    set_last_error("frame pointer is NULL");
    return false;
  }
  if (!pixel_order_from(pixel_format, order)) {
    set_last_error("unknown pixel format %d (KAVRIX_BGRA 0, KAVRIX_RGBA 1, KAVRIX_RGB 2)",
                   pixel_format);
    return false;
  }
  // Masks out the known flag and refuses whatever is left. Zero passes, and an unknown bit is an
  // error even when KAVRIX_GRAB_ALWAYS is set beside it.
  if ((flags & ~KAVRIX_GRAB_ALWAYS) != 0) {
    set_last_error("unknown grab flags 0x%x", static_cast<unsigned>(flags));
    return false;
  }
  return true;
}

int32_t grab_with(int32_t handle, PixelOrder order, int32_t flags, const GrabTarget& target,
                  kavrix_frame* frame) {
  int32_t rc;
  std::shared_ptr<Grabber> g = usable(handle, &rc);
  if (!g) return rc;
  // The grab fills a local frame that is copied out only on KAVRIX_OK, so a failed call leaves the
  // caller's frame as it was.
  kavrix_frame out{};
  rc = g->grab(order, flags, target, &out);
  if (rc == KAVRIX_OK) *frame = out;
  return rc;
}

// A function-local static is built on first use, and C++ makes that construction safe between
// threads. It guards the text of windows_json().
std::mutex& windows_mutex() {
  static std::mutex m;
  return m;
}

// Allocated once and not deleted, so no static destructor frees the text at process exit while a
// host may still hold the pointer from kavrix_windows.
std::string& windows_json() {
  static std::string* text = new std::string;
  return *text;
}

}  // namespace

extern "C" {

// `*grabber` is written only on success. A code from Grabber::open is passed on unchanged, and the
// unique_ptr frees the grabber if an exception comes before it is handed to the table.
KAVRIX_API int32_t kavrix_grabber_open(const char* options_json, int32_t* grabber) {
  if (!grabber) {
    set_last_error("grabber pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  try {
    CaptureOptions options;
    parse_options(options_json, &options);
    std::unique_ptr<Grabber> g;
    const int32_t rc = Grabber::open(options, &g);
    if (rc != KAVRIX_OK) return rc;
    const int32_t handle = add_grabber(std::move(g));
    // Zero means that the table gave out no handle, so a successful open cannot return 0 to the
    // caller.
    if (handle == 0) {
      set_last_error("no grabber handle is left in this process");
      return KAVRIX_E_MEMORY;
    }
    *grabber = handle;
    return KAVRIX_OK;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

KAVRIX_API int32_t kavrix_grabber_grab(int32_t grabber, int32_t pixel_format, int32_t flags,
                                       kavrix_frame* frame) {
  PixelOrder order;
  if (!valid_grab_arguments(pixel_format, flags, frame, &order)) return KAVRIX_E_ARGUMENT;
  try {
    return grab_with(grabber, order, flags, GrabTarget{}, frame);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

KAVRIX_API int32_t kavrix_grabber_grab_into(int32_t grabber, int32_t pixel_format,
                                            int32_t flags, uint8_t* buffer,
                                            int64_t buffer_size, int32_t stride,
                                            kavrix_frame* frame) {
  PixelOrder order;
  if (!valid_grab_arguments(pixel_format, flags, frame, &order)) return KAVRIX_E_ARGUMENT;
  if (!buffer) {
    set_last_error("buffer pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  // Only negative values are refused here; a zero in either goes on to Grabber::grab.
  if (buffer_size < 0 || stride < 0) {
    set_last_error("buffer_size and stride must not be negative");
    return KAVRIX_E_ARGUMENT;
  }
  try {
    return grab_with(grabber, order, flags, GrabTarget{buffer, buffer_size, stride}, frame);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// `*count` gets the full number of changes, even beyond `capacity`. With 5 changes and room for 3,
// three rectangles are copied and the count is 5; a capacity of 0 with null `rects` just asks for
// the number.
KAVRIX_API int32_t kavrix_grabber_changes(int32_t grabber, kavrix_rect* rects,
                                          int32_t capacity, int32_t* count) {
  if (!count) {
    set_last_error("count pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  if (capacity < 0 || (capacity > 0 && !rects)) {
    set_last_error("rects must hold capacity (%d) rectangles", capacity);
    return KAVRIX_E_ARGUMENT;
  }
  int32_t rc;
  std::shared_ptr<Grabber> g = usable(grabber, &rc);
  if (!g) return rc;
  const std::vector<kavrix_rect>& changes = g->changes();
  const std::size_t n = changes.size();
  // The cast cannot wrap, because a negative capacity was refused above.
  for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(capacity); ++i) {
    rects[i] = changes[i];
  }
  *count = static_cast<int32_t>(n);
  return KAVRIX_OK;
}

KAVRIX_API int32_t kavrix_grabber_wait(int32_t grabber, int32_t timeout_ms) {
  try {
    int32_t rc;
    std::shared_ptr<Grabber> g = usable(grabber, &rc);
    if (!g) return rc;
    // The timeout is passed on as given, negative values included, and the result of the wait is
    // the code of this call.
    return g->wait(timeout_ms);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

KAVRIX_API int32_t kavrix_grabber_info(int32_t grabber, const char** out_json) {
  if (!out_json) {
    set_last_error("out_json pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  try {
    int32_t rc;
    std::shared_ptr<Grabber> g = usable(grabber, &rc);
    if (!g) return rc;
    *out_json = g->describe();
    return KAVRIX_OK;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// Does not go through usable(), which would refuse a grabber inherited over a fork; a child must
// be able to drop its copy as well. Closing the same handle again reports it as closed or unknown.
KAVRIX_API int32_t kavrix_grabber_close(int32_t grabber) {
  HandleState state;
  std::shared_ptr<Grabber> g = remove_grabber(grabber, &state);
  if (!g) {
    if (state == HandleState::closed) {
      set_last_error("grabber %d is closed", grabber);
      return KAVRIX_E_CLOSED;
    }
    set_last_error("no grabber %d", grabber);
    return KAVRIX_E_HANDLE;
  }
  // In a forked child the connection and the segment are the parent's.
  if (g->owner() != getpid()) g->abandon();
  // The local reference ends here. The grabber is destroyed now, or when a call still running on
  // another thread lets go of it, so abandon() has to come before this point.
  return KAVRIX_OK;
}

KAVRIX_API int32_t kavrix_windows(const char* options_json, const char** out_json) {
  if (!out_json) {
    set_last_error("out_json pointer is NULL");
    return KAVRIX_E_ARGUMENT;
  }
  try {
    CaptureOptions options;
    parse_options(options_json, &options);
    if (options.x_display_bad) {
      set_last_error("\"x_display\" must be the name of an X display, such as \":1\"");
      return KAVRIX_E_ARGUMENT;
    }
    XConnectionPtr conn = open_time_limited_connection(options.x_display);
    if (!conn) {
      set_no_server_error(options);
      return KAVRIX_E_NO_SERVER;
    }
    Display* display = conn->display();
    int screen = options.display_index;
    // A display name can carry its own screen: \":1.2\" without an explicit index gives screen 2
    // through DefaultScreen. An index that was asked for wins over the name.
    if (options.x_display[0] && !options.display_asked) screen = DefaultScreen(display);
    // The number of screens is known only once connected, so the index is checked here and not
    // with the other options.
    if (screen < 0 || screen >= ScreenCount(display)) {
      set_last_error("display index %d out of range", screen);
      return KAVRIX_E_TARGET;
    }
    std::vector<WindowEntry> windows;
    if (!list_windows(conn.get(), screen, &windows)) {
      set_last_error("the connection to the X server was lost while the windows were listed");
      return KAVRIX_E_SERVER_LOST;
    }
    // Built before the lock is taken: an allocation failure leaves the published text alone, and
    // the mutex is held just for the swap.
    std::string report = windows_report(windows);
    std::lock_guard<std::mutex> lock(windows_mutex());
    // The old text moves into `report` and dies with it on return. A pointer from an earlier call
    // is therefore good only until the next successful kavrix_windows, on whichever thread that
    // runs.
    windows_json().swap(report);
    *out_json = windows_json().c_str();
    return KAVRIX_OK;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // extern "C"
