/*
 * Blends the X pointer's image into BGRA pictures and tells whether a new picture would show it
 * differently. The constructor announces the client to XFixes and selects cursor change events; if
 * it stops early, opcode_ stays 0 and nothing is drawn. changed() turns queued events into one
 * flag, fetch() replaces image_ and query() asks for the position. changed_since_draw() leaves
 * that position for next_box() to read and for the next draw() to use up, while draw() records
 * what it showed for the next comparison.
 */
#include "x11/cursor_overlay.h"

#include <algorithm>
#include <cstring>

#include "x11/x_connection.h"
#include "x11/x_requests.h"

// Last: Xlibint.h defines min and max as macros.
#include <X11/Xlibint.h>
#include <X11/extensions/xfixeswire.h>

namespace kavrix {

namespace {

// These structs are copied to and from the wire, so field order and size must stay exact. The
// count given with a request is its size in 4-byte units: 12 bytes here make 3, and the 4 bytes of
// GetCursorImageRequest make 1.
struct SelectCursorInputRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
  CARD32 window;
  CARD32 event_mask;
};
struct GetCursorImageRequest {
  CARD8 req_type, minor_opcode;
  CARD16 length;
};
// The fixed 32 bytes of an X reply; the pixel words follow and arrive in fetch()'s `extra`.
struct GetCursorImageReply {
  BYTE type, pad;
  CARD16 sequence;
  CARD32 length;
  INT16 x, y;
  CARD16 width, height;
  CARD16 xhot, yhot;
  CARD32 serial;
  CARD32 pad2, pad3;
};
static_assert(sizeof(SelectCursorInputRequest) == 12 && sizeof(GetCursorImageRequest) == 4 &&
              sizeof(GetCursorImageReply) == 32);

// x / 255, rounded, for x in 0 to 255 * 255.
inline uint32_t div255(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// The source is already multiplied by its alpha, so only the picture's part is scaled. Source 128
// over 200 with keep 127: 25400 / 255 rounds to 100, which gives 228. The clamp matters for a
// colour larger than its alpha, whose sum would otherwise wrap round in the byte.
inline uint8_t over(uint32_t source, uint8_t dest, uint32_t keep) {
  const uint32_t v = source + div255(dest * keep);
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

void blend_cursor(const CursorImage& image, int32_t x, int32_t y, uint8_t* pixels,
                  int32_t stride, int32_t width, int32_t height, bool has_alpha) {
  if (!pixels || image.width <= 0 || image.height <= 0) return;
  // 64-bit, so that a position near the int32_t limits cannot overflow when the hot spot is taken
  // off.
  const int64_t left = static_cast<int64_t>(x) - image.xhot;
  const int64_t top = static_cast<int64_t>(y) - image.yhot;
  // Image columns c0 to c1 - 1 fall inside the picture. With x 2, xhot 5, a 16 pixel wide image
  // and a picture 10 wide, left is -3, so columns 3 to 12 land on 0 to 9. An image wholly outside
  // gives an empty range.
  const int64_t c0 = std::max<int64_t>(0, -left);
  const int64_t c1 = std::min<int64_t>(image.width, static_cast<int64_t>(width) - left);
  const int64_t r0 = std::max<int64_t>(0, -top);
  const int64_t r1 = std::min<int64_t>(image.height, static_cast<int64_t>(height) - top);
  for (int64_t r = r0; r < r1; ++r) {
    const uint32_t* src = image.argb.data() + r * image.width;
    uint8_t* row = pixels + (top + r) * stride;
    for (int64_t c = c0; c < c1; ++c) {
      const uint32_t p = src[c];
      // Tests the whole word, not just alpha: a pixel with alpha 0 but some colour still adds that
      // colour to the picture.
      if (p == 0) continue;  // fully transparent
      const uint32_t a = p >> 24;
      const uint32_t keep = 255 - a;
      uint8_t* d = row + (left + c) * 4;
      d[0] = over(p & 0xFF, d[0], keep);
      d[1] = over((p >> 8) & 0xFF, d[1], keep);
      d[2] = over((p >> 16) & 0xFF, d[2], keep);
      if (has_alpha) d[3] = over(a, d[3], keep);
    }
  }
}

CursorOverlay::CursorOverlay(XConnection* conn, Window window, Window root)
    : conn_(conn), window_(window) {
  if (!conn_ || conn_->dead() || window_ == 0 || root == 0) return;
  Display* display = conn_->display();
  // The server refuses the extension's requests until the client has
  // announced its version; images and change events are in every version.
  const XExtension xfixes = query_extension(display, "XFIXES", 2, 0);
  if (!xfixes.present || xfixes.major < 1) return;
  opcode_ = xfixes.opcode;
  notify_type_ = xfixes.first_event + XFixesCursorNotify;
  // The overlay only needs to know that a change came.
  XESetWireToEvent(display, notify_type_, &queue_bare_event);
  // Changes are reported for the screen of the window selected on; its
  // root always exists.
  SelectCursorInputRequest req{0, X_XFixesSelectCursorInput, 0, static_cast<CARD32>(root),
                               XFixesDisplayCursorNotifyMask};
  extension_request(display, opcode_, &req, 3);
}

CursorOverlay::~CursorOverlay() = default;

// Empties the queue of cursor events, so several changes cost one fetch. It does not wait for
// events. Callers check conn_ first.
bool CursorOverlay::changed() {
  Display* display = conn_->display();
  bool any = false;
  XEvent event;
  while (XCheckTypedEvent(display, notify_type_, &event)) any = true;
  return any;
}

void CursorOverlay::fetch() {
  GetCursorImageRequest req{0, X_XFixesGetCursorImage, 0};
  GetCursorImageReply rep{};
  std::vector<uint8_t> extra;
  ++fetches_;
  // Cleared before the request, so that after a failure the old image is not drawn and the next
  // draw() tries again.
  have_image_ = false;
  if (!extension_reply(conn_->display(), opcode_, &req, 1, &rep, &extra)) return;
  const size_t pixels = size_t{rep.width} * rep.height;
  // A reply with fewer pixel bytes than its size claims is refused before the copy; 24 x 24 needs
  // 2304 bytes.
  if (extra.size() < pixels * 4) return;
  image_.width = rep.width;
  image_.height = rep.height;
  image_.xhot = rep.xhot;
  image_.yhot = rep.yhot;
  image_.serial = rep.serial;
  image_.argb.resize(pixels);
  // The server sends the words in this client's byte order.
  std::memcpy(image_.argb.data(), extra.data(), pixels * 4);
  have_image_ = true;
}

bool CursorOverlay::query(int32_t* x, int32_t* y) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // Xlib returns False when the pointer is on another screen. *x and *y then keep their values, so
  // callers must look at the result first.
  if (!XQueryPointer(conn_->display(), window_, &root, &child, &root_x, &root_y, &wx, &wy,
                     &mask)) {
    return false;
  }
  *x = wx;
  *y = wy;
  return true;
}

bool CursorOverlay::changed_since_draw() {
  if (!available() || !conn_ || conn_->dead()) return false;
  if (changed()) image_stale_ = true;
  query_ok_ = query(&query_x_, &query_y_);
  // A position is kept for draw() only if the connection survived the round trip; "not on this
  // screen" is kept as an answer too.
  have_query_ = !conn_->dead();
  // Changes that came with the position's reply.
  if (changed()) image_stale_ = true;
  if (image_stale_ || !have_image_) {
    // Fetched now, so that next_box() knows the new image's size.
    fetch();
    image_stale_ = false;
    return true;
  }
  if (!drawn_) return true;
  // The pointer came into view or left it. When it is hidden both times, the coordinates mean
  // nothing and are not compared.
  if (query_ok_ != drawn_ok_) return true;
  return query_ok_ && (query_x_ != drawn_x_ || query_y_ != drawn_y_);
}

GrabRect CursorOverlay::next_box(int32_t origin_x, int32_t origin_y) const {
  // The answer is empty once draw() has used the position, until changed_since_draw() reads
  // another.
  if (!have_query_ || !query_ok_ || !have_image_) return {0, 0, 0, 0};
  return {query_x_ - origin_x - image_.xhot, query_y_ - origin_y - image_.yhot, image_.width,
          image_.height};
}

void CursorOverlay::draw(uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                         int32_t origin_x, int32_t origin_y, bool has_alpha) {
  drawn_box_ = {0, 0, 0, 0};
  if (!available() || !conn_ || conn_->dead() || !pixels) return;
  // The queued change events came in with earlier replies; the position's
  // reply brings any newer ones, which the next picture sees.
  if (changed() || image_stale_ || !have_image_) fetch();
  image_stale_ = false;
  if (!have_image_ || conn_->dead()) return;
  int32_t x = 0, y = 0;
  bool ok;
  // Used once: a later draw() without changed_since_draw() before it asks the server again instead
  // of drawing at an old place.
  if (have_query_) {
    ok = query_ok_;
    x = query_x_;
    y = query_y_;
    have_query_ = false;
  } else {
    ok = query(&x, &y);
  }
  // Recorded even when the pointer is hidden, so that changed_since_draw() notices when it comes
  // back.
  drawn_ = true;
  drawn_ok_ = ok;
  drawn_x_ = x;
  drawn_y_ = y;
  drawn_box_ = {0, 0, 0, 0};
  if (!ok) return;
  drawn_box_ = {x - origin_x - image_.xhot, y - origin_y - image_.yhot, image_.width,
                image_.height};
  // Takes the hot spot's place, not the box's corner: blend_cursor() subtracts xhot and yhot
  // itself.
  blend_cursor(image_, x - origin_x, y - origin_y, pixels, stride, width, height, has_alpha);
}

}  // namespace kavrix
