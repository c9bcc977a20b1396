#include "x11/x_requests.h"

#include <cstring>
#include <new>

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>

namespace kavrix {

namespace {

// Copies a request into Xlib's buffer; the display is locked. GetReq's work,
// for a request that the caller has laid out itself.
void put_request(Display* dpy, int opcode, const void* request, int words) {
  auto* out = static_cast<uint8_t*>(
      _XGetRequest(dpy, static_cast<CARD8>(opcode), static_cast<size_t>(words) * 4));
  if (!out) return;
  // The opcode and the length stay as _XGetRequest wrote them.
  std::memcpy(out + 1, static_cast<const uint8_t*>(request) + 1, 1);
  if (words > 1) {
    std::memcpy(out + 4, static_cast<const uint8_t*>(request) + 4,
                static_cast<size_t>(words - 1) * 4);
  }
}

// The common shape of the three extensions' QueryVersion requests.
struct VersionRequest {
  CARD8 req_type;
  CARD8 minor_opcode;  // 0 for QueryVersion in all three
  CARD16 length;
  CARD32 major;
  CARD32 minor;
};
struct VersionReply {
  BYTE type;
  BYTE pad;
  CARD16 sequence;
  CARD32 length;
  CARD32 major;
  CARD32 minor;
  CARD32 pad2[4];
};
static_assert(sizeof(VersionRequest) == 12 && sizeof(VersionReply) == 32);

}  // namespace

bool extension_reply(Display* dpy, int opcode, const void* request, int words, void* header,
                     std::vector<uint8_t>* extra, uint32_t max_extra_bytes) {
  if (extra) extra->clear();
  LockDisplay(dpy);
  put_request(dpy, opcode, request, words);
  xReply reply;
  bool ok = _XReply(dpy, &reply, 0, xFalse) != 0;
  if (ok && reply.generic.length > 0) {
    const uint64_t bytes = static_cast<uint64_t>(reply.generic.length) * 4;
    if (!extra || bytes > max_extra_bytes) {
      _XEatDataWords(dpy, reply.generic.length);
      ok = extra != nullptr ? false : true;
    } else {
      try {
        extra->resize(static_cast<size_t>(bytes));
        _XRead(dpy, reinterpret_cast<char*>(extra->data()), static_cast<long>(bytes));
      } catch (const std::bad_alloc&) {
        _XEatDataWords(dpy, reply.generic.length);
        ok = false;
      }
    }
  }
  UnlockDisplay(dpy);
  SyncHandle();
  if (ok) std::memcpy(header, &reply, 32);
  if (!ok && extra) extra->clear();
  return ok;
}

Bool queue_bare_event(Display* display, XEvent* event, xEvent* wire) {
  event->xany.type = wire->u.u.type & 0x7F;
  event->xany.serial = _XSetLastRequestRead(display, reinterpret_cast<xGenericReply*>(wire));
  event->xany.send_event = (wire->u.u.type & 0x80) != 0;
  event->xany.display = display;
  event->xany.window = None;
  return True;
}

void extension_request(Display* dpy, int opcode, const void* request, int words) {
  LockDisplay(dpy);
  put_request(dpy, opcode, request, words);
  UnlockDisplay(dpy);
  SyncHandle();
}

XExtension query_extension(Display* display, const char* name, uint32_t want_major,
                           uint32_t want_minor) {
  XExtension ext;
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, name, &opcode, &first_event, &first_error)) return ext;
  VersionRequest req{0, 0, 0, want_major, want_minor};
  VersionReply rep{};
  if (!extension_reply(display, opcode, &req, 3, &rep, nullptr)) return ext;
  ext.present = true;
  ext.opcode = opcode;
  ext.first_event = first_event;
  // The server answers with the highest version at or below the client's.
  const bool above = rep.major > want_major || (rep.major == want_major && rep.minor > want_minor);
  ext.major = above ? want_major : rep.major;
  ext.minor = above ? want_minor : rep.minor;
  return ext;
}

}  // namespace kavrix
