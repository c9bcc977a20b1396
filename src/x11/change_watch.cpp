#include "x11/change_watch.h"

#include <poll.h>

#include <algorithm>
#include <climits>

#include "common/monotonic_clock.h"
#include "x11/x_connection.h"
#include "x11/x_requests.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/damagewire.h>
#include <X11/extensions/randr.h>

namespace kavrix {

namespace {

// The DAMAGE requests, laid out as the protocol has them.
struct DamageCreateRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 damage;
  CARD32 drawable;
  CARD8 level, pad1;
  CARD16 pad2;
};
struct DamageDestroyRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 damage;
};
struct DamageSubtractRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 damage;
  CARD32 repair;
  CARD32 parts;
};
struct RRSelectInputRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
  CARD16 enable, pad;
};
struct DamageNotifyWire {
  CARD8 type, level;
  CARD16 sequence;
  CARD32 drawable, damage, timestamp;
  INT16 x, y;
  CARD16 width, height;
  INT16 gx, gy;
  CARD16 gwidth, gheight;
};
static_assert(sizeof(DamageCreateRequest) == 16 && sizeof(DamageDestroyRequest) == 8 &&
              sizeof(DamageSubtractRequest) == 16 && sizeof(RRSelectInputRequest) == 12 &&
              sizeof(DamageNotifyWire) == 32);

// Each area reported, one after another.
constexpr CARD8 kDeltaRectangles = 1;
// More areas than this since the last read are kept as their bounding box.
constexpr std::size_t kMaxAreas = 64;

// The area of a damage event travels in the event's spare words: the
// connection has no extension library to convert its events.
Bool damage_notify_to_event(Display* display, XEvent* event, xEvent* wire) {
  const auto* w = reinterpret_cast<const DamageNotifyWire*>(wire);
  event->xany.type = w->type & 0x7F;
  event->xany.serial = _XSetLastRequestRead(display, reinterpret_cast<xGenericReply*>(wire));
  event->xany.send_event = (w->type & 0x80) != 0;
  event->xany.display = display;
  event->xany.window = w->drawable;
  event->pad[5] = w->x;
  event->pad[6] = w->y;
  event->pad[7] = w->width;
  event->pad[8] = w->height;
  event->pad[9] = static_cast<long>(w->damage);
  return True;
}


struct Watched {
  int damage_event, randr_event;
};

// Every event but those another part of the library reads (the pointer's
// changes): events of no interest are dropped rather than left to pile up.
Bool is_watched(Display*, XEvent* event, XPointer arg) {
  const auto* w = reinterpret_cast<const Watched*>(arg);
  const int type = event->type;
  if (type < LASTEvent) return True;
  if (type == w->damage_event) return True;
  return w->randr_event >= 0 && (type == w->randr_event || type == w->randr_event + 1);
}

GrabRect bounding_box(const std::vector<GrabRect>& areas) {
  int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const GrabRect& a : areas) {
    x0 = std::min<int64_t>(x0, a.x);
    y0 = std::min<int64_t>(y0, a.y);
    x1 = std::max<int64_t>(x1, static_cast<int64_t>(a.x) + a.width);
    y1 = std::max<int64_t>(y1, static_cast<int64_t>(a.y) + a.height);
  }
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
          static_cast<int32_t>(y1 - y0)};
}

}  // namespace

ChangeWatch::ChangeWatch(XConnection* conn, Drawable drawable, Window window, Window root)
    : conn_(conn), window_(window) {
  if (!conn_ || conn_->dead()) return;
  Display* display = conn_->display();
  // Geometry: the window's own structure events (resized, moved, unmapped,
  // destroyed), the root window's (the screen resized), and RandR's
  // (monitors set up anew). The event masks are this connection's own.
  if (window_ != 0) XSelectInput(display, window_, StructureNotifyMask);
  if (root != 0 && root != window_) XSelectInput(display, root, StructureNotifyMask);
  const XExtension randr = query_extension(display, RANDR_NAME, 1, 5);
  if (randr.present && root != 0 && (randr.major > 1 || randr.minor >= 2)) {
    randr_event_ = randr.first_event;
    // A RandR event only says that something of the screen changed.
    XESetWireToEvent(display, randr_event_ + RRScreenChangeNotify, &queue_bare_event);
    XESetWireToEvent(display, randr_event_ + RRNotify, &queue_bare_event);
    RRSelectInputRequest select{0, X_RRSelectInput, 0, static_cast<CARD32>(root),
                                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                    RROutputChangeNotifyMask,
                                0};
    extension_request(display, randr.opcode, &select, 3);
  }

  // DAMAGE needs the client to have announced its XFIXES version too.
  const XExtension xfixes = query_extension(display, "XFIXES", 2, 0);
  const XExtension damage = query_extension(display, "DAMAGE", 1, 1);
  if (!xfixes.present || xfixes.major < 2 || !damage.present || drawable == 0) return;
  damage_opcode_ = damage.opcode;
  damage_event_ = damage.first_event + XDamageNotify;
  XESetWireToEvent(display, damage_event_, &damage_notify_to_event);
  conn_->take_error();
  const XID id = XAllocID(display);
  DamageCreateRequest create{0, X_DamageCreate, 0, static_cast<CARD32>(id),
                             static_cast<CARD32>(drawable), kDeltaRectangles, 0, 0};
  extension_request(display, damage_opcode_, &create, 4);
  XSync(display, False);
  if (conn_->dead() || conn_->take_error() != 0) return;
  damage_ = id;
}

ChangeWatch::~ChangeWatch() {
  if (damage_ != 0 && conn_ && !conn_->dead()) {
    DamageDestroyRequest destroy{0, X_DamageDestroy, 0, static_cast<CARD32>(damage_)};
    extension_request(conn_->display(), damage_opcode_, &destroy, 2);
  }
}

void ChangeWatch::take_event(const XEvent& event) {
  const int type = event.type;
  if (type == damage_event_ && damage_ != 0) {
    if (static_cast<XID>(event.xany.window) == 0) return;
    if (static_cast<XID>(event.pad[9]) != damage_) return;
    const GrabRect area{static_cast<int32_t>(event.pad[5]), static_cast<int32_t>(event.pad[6]),
                        static_cast<int32_t>(event.pad[7]), static_cast<int32_t>(event.pad[8])};
    if (area.width <= 0 || area.height <= 0) return;
    damaged_ = true;
    areas_.push_back(area);
    if (areas_.size() > kMaxAreas) {
      const GrabRect box = bounding_box(areas_);
      areas_.assign(1, box);
    }
    return;
  }
  if (event.xany.serial < settled_serial_) return;
  switch (type) {
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case ReparentNotify:
      geometry_changed_ = true;
      return;
    case DestroyNotify:
      if (window_ != 0 && event.xdestroywindow.window == window_) destroyed_ = true;
      geometry_changed_ = true;
      return;
    default:
      break;
  }
  if (randr_event_ >= 0 && (type == randr_event_ || type == randr_event_ + 1) &&
      event.xany.serial >= settled_serial_) {
    geometry_changed_ = true;
  }
}

void ChangeWatch::collect(bool read_socket) {
  if (!conn_ || conn_->dead()) return;
  Display* display = conn_->display();
  if (read_socket) XEventsQueued(display, QueuedAfterReading);
  if (XEventsQueued(display, QueuedAlready) == 0) return;
  Watched watched{damage_event_, randr_event_};
  XEvent event;
  while (XCheckIfEvent(display, &event, &is_watched, reinterpret_cast<XPointer>(&watched))) {
    take_event(event);
  }
}

std::vector<GrabRect> ChangeWatch::take_damage() {
  std::vector<GrabRect> areas;
  areas.swap(areas_);
  const bool damaged = damaged_;
  damaged_ = false;
  if (damaged && damage_ != 0 && conn_ && !conn_->dead()) {
    // None, None: the whole record goes, and the server reports anew what
    // is damaged from now on.
    DamageSubtractRequest subtract{0, X_DamageSubtract, 0, static_cast<CARD32>(damage_), 0, 0};
    extension_request(conn_->display(), damage_opcode_, &subtract, 4);
  }
  return areas;
}

bool ChangeWatch::wait(int64_t deadline_ms) {
  if (!conn_ || conn_->dead()) return false;
  Display* display = conn_->display();
  XFlush(display);
  for (;;) {
    collect(true);
    if (conn_->dead()) return false;
    if (damaged_ || geometry_changed_) return true;
    const int64_t left = deadline_ms == INT64_MAX ? -1 : deadline_ms - now_ms();
    if (deadline_ms != INT64_MAX && left <= 0) return false;
    pollfd fd{conn_->socket_fd(), POLLIN, 0};
    const int timeout = left < 0 ? 1000 : static_cast<int>(std::min<int64_t>(left, 1000));
    const int r = poll(&fd, 1, timeout);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (fd.revents & POLLIN) == 0) {
      // Let Xlib see the hang-up and mark the connection lost.
      XEventsQueued(display, QueuedAfterReading);
      XSync(display, False);
      return false;
    }
  }
}

}  // namespace kavrix
