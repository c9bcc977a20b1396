// The mouse pointer, drawn into grabbed pictures: its image from the XFixes
// extension (premultiplied ARGB), its position from the core protocol.
#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>

#include "x11/frame_grab.h"

namespace kavrix {

class XConnection;

// The pointer's image: premultiplied ARGB, one 32-bit word per pixel
// (alpha in the top byte), rows packed; the hot spot is the pixel at the
// pointer's position.
struct CursorImage {
  int32_t width = 0, height = 0;
  int32_t xhot = 0, yhot = 0;
  uint32_t serial = 0;
  std::vector<uint32_t> argb;
};

// Blends `image` with its hot spot at (x, y) of a BGRA picture of width x
// height, clipped at the picture's edges: colour = cursor + picture x (255 -
// alpha) / 255, rounded, for every channel; the fourth byte likewise when
// `has_alpha`, else it is left alone.
void blend_cursor(const CursorImage& image, int32_t x, int32_t y, uint8_t* pixels,
                  int32_t stride, int32_t width, int32_t height, bool has_alpha);

// Draws the pointer into the pictures of one window (a root window or the
// captured window) on one connection, one thread. Without XFixes, or with
// no connection, it draws nothing. Each draw asks where the pointer is (one
// round trip); the image is asked for once, and again only after the server
// has reported a change of cursor (an event selected for that, read from the
// queue without a round trip).
class CursorOverlay {
 public:
  // `root`: the root window of `window`'s screen.
  CursorOverlay(XConnection* conn, Window window, Window root);
  ~CursorOverlay();
  CursorOverlay(const CursorOverlay&) = delete;
  CursorOverlay& operator=(const CursorOverlay&) = delete;

  bool available() const { return opcode_ != 0; }

  // Draws into a picture whose top left pixel lies at (origin_x, origin_y)
  // of the window. Nothing when the pointer is on another screen or the
  // window has gone.
  void draw(uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int32_t origin_x,
            int32_t origin_y, bool has_alpha);

  // Whether the pointer has moved or taken another image since the last
  // draw (always true before the first): one round trip, whose position the
  // next draw uses.
  bool changed_since_draw();

  // Where the next draw puts the pointer's image, after changed_since_draw()
  // (which also fetches an image that changed); width 0 when nowhere.
  GrabRect next_box(int32_t origin_x, int32_t origin_y) const;

  // Where the last draw put the pointer's image, in pixels of that picture
  // (not clipped to it); width 0 when it drew nothing.
  GrabRect drawn_box() const { return drawn_box_; }

  // How often the image has been fetched (for measurements).
  int64_t image_fetches() const { return fetches_; }

  // Lets go of the connection: nothing more is drawn.
  void release_connection() { conn_ = nullptr; }

 private:
  bool changed();
  void fetch();
  // Where the pointer is, in pixels of the window; false when it is on
  // another screen or the window has gone.
  bool query(int32_t* x, int32_t* y);

  XConnection* conn_;
  Window window_;
  int opcode_ = 0;       // XFixes' major opcode; 0: no XFixes
  int notify_type_ = 0;  // the event type of a cursor change
  bool have_image_ = false;
  bool image_stale_ = false;  // a change came: fetch before the next draw
  CursorImage image_;
  // The position changed_since_draw() read, for the next draw.
  bool have_query_ = false;
  bool query_ok_ = false;
  int32_t query_x_ = 0, query_y_ = 0;
  // What the last draw showed.
  bool drawn_ = false;
  bool drawn_ok_ = false;
  int32_t drawn_x_ = 0, drawn_y_ = 0;
  GrabRect drawn_box_{0, 0, 0, 0};
  int64_t fetches_ = 0;
};

}  // namespace kavrix
