// A host's own X protocol error handler, as an application would install
// with XSetErrorHandler: it records every error it is given.
#pragma once

#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace kavrix_test {

struct HostError {
  Display* display;
  int error_code;
  int request_code;
};

inline std::mutex g_host_errors_mutex;
inline std::vector<HostError> g_host_errors;

inline int host_error_handler(Display* display, XErrorEvent* event) {
  std::lock_guard<std::mutex> lock(g_host_errors_mutex);
  g_host_errors.push_back({display, event->error_code, event->request_code});
  return 0;
}

}  // namespace kavrix_test
