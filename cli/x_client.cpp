#include "x_client.h"

#include <rapidjson/document.h>
// After RapidJSON, whose names Xlib's macros (Bool, Status) would take.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace kavrix_cli {
namespace {

// How long a server has to take the connection: one that listens and never
// answers would hold XOpenDisplay for ever.
constexpr std::chrono::seconds kAnswerTime{5};

// The display that DISPLAY names, else ":99", else ":0", opened on a thread
// of its own; null when none answered, or not within kAnswerTime (the thread
// is left to the server, and what it opens late is closed by it).
Display* open_in_time(bool named) {
  auto result = std::make_shared<std::promise<Display*>>();
  std::future<Display*> opened = result->get_future();
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([result, given_up, named] {
      Display* display = XOpenDisplay(named ? nullptr : ":99");
      if (!display && !named) display = XOpenDisplay(":0");
      if (given_up->exchange(true) && display) {
        XCloseDisplay(display);
        display = nullptr;
      }
      result->set_value(display);
    }).detach();
  } catch (...) {
    return nullptr;
  }
  if (opened.wait_for(kAnswerTime) == std::future_status::ready) return opened.get();
  // Too late, unless the thread finished just now: a connection it gets
  // after this is its to close.
  if (given_up->exchange(true)) return opened.get();
  return nullptr;
}

// The program makes one connection at a time, on its main thread.
Display* g_display = nullptr;
int g_error = 0;
XErrorHandler g_previous = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  if (display == g_display) {
    g_error = event->error_code;
    return 0;
  }
  return g_previous ? g_previous(display, event) : 0;
}

}  // namespace

std::unique_ptr<XClient> XClient::open(std::string* why) {
  // The server the library's captures reach: DISPLAY's, else :99, else :0.
  const char* name = std::getenv("DISPLAY");
  const bool named = name && name[0];
  Display* display = open_in_time(named);
  if (!display) {
    *why = named ? std::string("no X server answered (DISPLAY=") + name + ")"
                 : std::string("no X server answered (DISPLAY is not set; :99 and :0 were tried)");
    return nullptr;
  }
  g_display = display;
  g_error = 0;
  g_previous = XSetErrorHandler(&record_error);
  return std::unique_ptr<XClient>(new XClient(display));
}

XClient::~XClient() {
  XCloseDisplay(display_);
  XSetErrorHandler(g_previous);
  g_display = nullptr;
  g_previous = nullptr;
}

int XClient::take_error() {
  XSync(display_, False);
  const int error = g_error;
  g_error = 0;
  return error;
}

bool XClient::has_wm_state(unsigned long window) {
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display_, window, wm_state, 0, 0, False, AnyPropertyType,
                                    &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return take_error() == 0 && rc == Success && type != None;
}

bool probe_says_xwayland(const char* report) {
  rapidjson::Document doc;
  if (!report || doc.Parse(report).HasParseError() || !doc.IsObject()) return false;
  const auto member = doc.FindMember("xwayland");
  return member != doc.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

const char kXwaylandWarning[] =
    "warning: the X server is XWayland (a Wayland session): only X11 windows can be captured, "
    "the Wayland windows come out black";

}  // namespace kavrix_cli
