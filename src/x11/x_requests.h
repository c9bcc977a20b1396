// Extension requests made on Xlib directly, as shm_segment.h does for
// MIT-SHM: the extension libraries (libXrandr, libXfixes, libXcomposite)
// keep their per-display records in process-wide lists that they read
// without a lock, which races between the recording workers' connections and
// with the host's own use of the same libraries. Everything here lives on
// one connection, under Xlib's display lock, and every request that can be
// refused is followed by a reply, so that its error reaches the connection's
// own error hook (x_error_hooks.h) and never the process-wide handler.
#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace kavrix {

struct XExtension {
  bool present = false;
  int opcode = 0;       // the extension's major opcode on the connection
  int first_event = 0;
  uint32_t major = 0;   // the version both sides speak
  uint32_t minor = 0;
};

// Looks the extension up and announces the client's version
// (`want_major`.`want_minor`), which several servers require before any other
// request of the extension; gives the version the server answers with.
// `present` is false when the server lacks it or refuses the handshake.
XExtension query_extension(Display* display, const char* name, uint32_t want_major,
                           uint32_t want_minor);

// Sends the request of `words` 32-bit words at `request` (its first byte is
// replaced by the extension's opcode, its length field is set here) and
// reads its reply: the 32-byte header into `header`, the rest into `extra`.
// False when the server refuses it or the connection is lost; `extra` is
// then empty. Replies longer than `max_extra_bytes` are skipped and count as
// refused.
bool extension_reply(Display* display, int opcode, const void* request, int words,
                     void* header, std::vector<uint8_t>* extra,
                     uint32_t max_extra_bytes = 1u << 24);

// Xlib's wire-to-event hook (XESetWireToEvent) for an extension event that
// only needs to be known to have come: queues it as a bare event of its
// type, with its serial, for XCheckTypedEvent. The connection has no
// extension library to convert its events.
Bool queue_bare_event(Display* display, XEvent* event, xEvent* wire);

// Sends a request that has no reply. The caller follows it with a request
// that has one before it relies on the outcome.
void extension_request(Display* display, int opcode, const void* request, int words);

}  // namespace kavrix
