/*
 * Lists a screen's monitors by sending RandR requests itself, with its own wire structs and
 * extension_reply. list_monitors checks the version, reads the monitor records, and takes their
 * rates from the CRTCs and modes that active_crtcs collects in further requests. If that yields no
 * monitor, the whole screen stands in as one. find_monitor then picks from such a list without
 * asking the server.
 */
#include "x11/monitors.h"

#include <cmath>
#include <cstring>

#include "x11/display_info.h"
#include "x11/x_requests.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/randr.h>

namespace kavrix {

namespace {

// The wire layouts used here (RandR 1.2 and 1.5).
struct GetMonitorsRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
  CARD8 get_active, pad;
  CARD16 pad2;
};
struct GetMonitorsReply {
  // The fixed 32 bytes of the reply; the monitor records arrive after it, as extra data.
  BYTE type, status;
  CARD16 sequence;
  CARD32 length, timestamp, nmonitors, noutputs, pad[3];
};
struct WireMonitor {
  // Each record is followed by noutput output ids of 4 bytes, so records vary in length: one with
  // 2 outputs takes 24 + 8 = 32 bytes.
  CARD32 name;
  CARD8 primary, automatic;
  CARD16 noutput;
  INT16 x, y;
  CARD16 width, height;
  CARD32 width_mm, height_mm;
};
struct ResourcesRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
};
struct ResourcesReply {
  // Behind this come the CRTC ids, the output ids, the modes and the mode names, in that order.
  BYTE type, pad;
  CARD16 sequence;
  CARD32 length, timestamp, config_timestamp;
  CARD16 ncrtcs, noutputs, nmodes, nbytes_names;
  CARD32 pad1, pad2;
};
struct WireMode {
  CARD32 id;
  CARD16 width, height;
  CARD32 dot_clock;
  CARD16 hsync_start, hsync_end, htotal, hskew, vsync_start, vsync_end, vtotal, name_length;
  CARD32 flags;
};
struct CrtcRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 crtc, config_timestamp;
};
struct CrtcReply {
  BYTE type, status;
  CARD16 sequence;
  CARD32 length, timestamp;
  INT16 x, y;
  CARD16 width, height;
  CARD32 mode;
  CARD16 rotation, rotations, noutput, npossible;
};
// The structs are copied to and from the wire as raw bytes, so padding added by the compiler would
// shift the fields.
static_assert(sizeof(GetMonitorsRequest) == 12 && sizeof(GetMonitorsReply) == 32 &&
              sizeof(WireMonitor) == 24 && sizeof(ResourcesReply) == 32 &&
              sizeof(WireMode) == 32 && sizeof(CrtcRequest) == 12 && sizeof(CrtcReply) == 32);

template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
  // Copied rather than cast, as the offset need not be aligned for T. The caller must have checked
  // that the value lies within `bytes`.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

struct Crtc {
  int32_t x, y, width, height;
  // 0 when the mode was not found or has no timing; monitor_rate passes over such a CRTC.
  int32_t refresh_hz;
  std::vector<uint32_t> outputs;
};

// Every CRTC that shows a mode, with its rate.
std::vector<Crtc> active_crtcs(Display* display, int opcode, Window root) {
  std::vector<Crtc> crtcs;
  // The size is given to extension_reply in units of 4 bytes: 2 for this 8-byte request, 3 for the
  // 12-byte ones.
  ResourcesRequest req{0, X_RRGetScreenResourcesCurrent, 0, static_cast<CARD32>(root)};
  ResourcesReply rep{};
  std::vector<uint8_t> extra;
  if (!extension_reply(display, opcode, &req, 2, &rep, &extra)) return crtcs;
  const size_t crtc_bytes = size_t{rep.ncrtcs} * 4;
  // With 2 CRTCs and 3 outputs the ids take 8 + 12 bytes, so the modes start at byte 20. The check
  // below covers the id and mode reads in the loop.
  const size_t modes_at = crtc_bytes + size_t{rep.noutputs} * 4;
  if (extra.size() < modes_at + size_t{rep.nmodes} * sizeof(WireMode)) return crtcs;
  for (size_t c = 0; c < rep.ncrtcs; ++c) {
    CrtcRequest creq{0, X_RRGetCrtcInfo, 0, read_at<CARD32>(extra, c * 4),
                     rep.config_timestamp};
    CrtcReply crep{};
    std::vector<uint8_t> outputs;
    if (!extension_reply(display, opcode, &creq, 3, &crep, &outputs)) continue;
    // Mode 0 marks a CRTC that is switched off. A CRTC whose query fails or comes back short is
    // left out, and the others are still listed.
    if (crep.mode == 0 || outputs.size() < size_t{crep.noutput} * 4) continue;
    Crtc crtc{crep.x, crep.y, crep.width, crep.height, 0, {}};
    for (size_t o = 0; o < crep.noutput; ++o) crtc.outputs.push_back(read_at<CARD32>(outputs, o * 4));
    for (size_t m = 0; m < rep.nmodes; ++m) {
      const WireMode mode = read_at<WireMode>(extra, modes_at + m * sizeof(WireMode));
      if (mode.id == crep.mode) {
        crtc.refresh_hz = mode_refresh_hz(mode.dot_clock, mode.htotal, mode.vtotal, mode.flags);
      }
    }
    crtcs.push_back(std::move(crtc));
  }
  return crtcs;
}

// The rate of a monitor: its first output's CRTC, else (a monitor set up
// without outputs) the CRTC under its top left corner.
int32_t monitor_rate(const std::vector<Crtc>& crtcs, const std::vector<uint32_t>& outputs,
                     int32_t x, int32_t y) {
  // Outputs are tried in the monitor's order; if the first has no CRTC with a known rate, the
  // second may decide.
  for (uint32_t output : outputs) {
    for (const Crtc& c : crtcs) {
      for (uint32_t o : c.outputs) {
        if (o == output && c.refresh_hz > 0) return c.refresh_hz;
      }
    }
  }
  for (const Crtc& c : crtcs) {
    // Right and bottom edges are exclusive: a CRTC at x = 0 that is 1920 wide holds x = 1919,
    // while 1920 belongs to its neighbour.
    if (x >= c.x && y >= c.y && x < c.x + c.width && y < c.y + c.height && c.refresh_hz > 0) {
      return c.refresh_hz;
    }
  }
  return kRefreshHz;
}

// The zeroed struct puts the monitor at 0, 0, and sizeof copies the name with its terminating
// zero. The size comes from what Xlib holds, without a request.
MonitorInfo whole_screen(Display* display, int screen) {
  MonitorInfo m{};
  std::memcpy(m.name, kWholeScreenMonitor, sizeof kWholeScreenMonitor);
  m.width = DisplayWidth(display, screen);
  m.height = DisplayHeight(display, screen);
  m.primary = true;
  m.refresh_hz = kRefreshHz;
  return m;
}

// `out` must have room for kMonitorNameSize bytes; a longer name is cut to leave one for the zero.
// It ends up empty when there is no atom or no name.
void atom_name(Display* display, Atom atom, char* out) {
  out[0] = '\0';
  if (atom == None) return;
  char* name = XGetAtomName(display, atom);  // a reply: an error reaches the hook
  if (!name) return;
  const size_t n = strnlen(name, kMonitorNameSize - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
  XFree(name);
}

}  // namespace

int32_t mode_refresh_hz(uint32_t dot_clock, uint32_t htotal, uint32_t vtotal, uint32_t flags) {
  // A double, because halving an odd total leaves a fraction: 74250000 / (2200 x 562.5) = 60 for
  // an interlaced mode of 1125 lines.
  double lines = vtotal;
  if (flags & RR_DoubleScan) lines *= 2;
  if (flags & RR_Interlace) lines /= 2;
  if (dot_clock == 0 || htotal == 0 || lines <= 0) return 0;
  return static_cast<int32_t>(std::lround(dot_clock / (htotal * lines)));
}

std::vector<MonitorInfo> list_monitors(Display* display, int screen) {
  std::vector<MonitorInfo> monitors;
  const Window root = RootWindow(display, screen);
  const XExtension randr = query_extension(display, RANDR_NAME, 1, 5);
  // A later major version passes whatever its minor number is. The 1 in the request below asks for
  // active monitors only.
  if (randr.present && (randr.major > 1 || randr.minor >= 5)) {
    GetMonitorsRequest req{0, X_RRGetMonitors, 0, static_cast<CARD32>(root), 1, 0, 0};
    GetMonitorsReply rep{};
    std::vector<uint8_t> extra;
    if (extension_reply(display, randr.opcode, &req, 3, &rep, &extra)) {
      const std::vector<Crtc> crtcs = active_crtcs(display, randr.opcode, root);
      size_t at = 0;
      for (uint32_t i = 0; i < rep.nmonitors; ++i) {
        // Both length checks come before the reads they cover. A reply that ends early stops the
        // loop but keeps the monitors already read.
        if (at + sizeof(WireMonitor) > extra.size()) break;
        const WireMonitor wm = read_at<WireMonitor>(extra, at);
        at += sizeof(WireMonitor);
        if (at + size_t{wm.noutput} * 4 > extra.size()) break;
        std::vector<uint32_t> outputs;
        for (size_t o = 0; o < wm.noutput; ++o) outputs.push_back(read_at<CARD32>(extra, at + o * 4));
        at += size_t{wm.noutput} * 4;
        MonitorInfo m{};
        atom_name(display, wm.name, m.name);
        m.x = wm.x;
        m.y = wm.y;
        m.width = wm.width;
        m.height = wm.height;
        m.primary = wm.primary != 0;
        m.refresh_hz = monitor_rate(crtcs, outputs, m.x, m.y);
        monitors.push_back(m);
      }
    }
  }
  // Also reached when the request itself failed, so callers can rely on at least one entry.
  if (monitors.empty()) monitors.push_back(whole_screen(display, screen));
  return monitors;
}

// The result points into `monitors` and lasts only as long as that vector is unchanged. An index
// of 0 or more takes precedence over the name: with 2 monitors, index 2 gives null even if the
// name would match. Among equal names the first wins.
const MonitorInfo* find_monitor(const std::vector<MonitorInfo>& monitors,
                                const CaptureOptions& options) {
  if (!options.has_monitor) return nullptr;
  if (options.monitor_index >= 0) {
    return static_cast<size_t>(options.monitor_index) < monitors.size()
               ? &monitors[static_cast<size_t>(options.monitor_index)]
               : nullptr;
  }
  if (!options.monitor_name[0]) return nullptr;
  for (const MonitorInfo& m : monitors) {
    if (std::strcmp(m.name, options.monitor_name) == 0) return &m;
  }
  return nullptr;
}

}  // namespace kavrix
