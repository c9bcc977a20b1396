// Grabs through kavrix::FrameGrabber copied into packed buffers, and the
// pictures a grab of a painted screen should give, for tests that compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "x11/frame_grab.h"
#include "x_paint.h"

namespace kavrix_test {

struct Box {
  int x, y, w, h;
};

struct GrabbedPicture {
  bool from_screen = false;
  bool has_alpha = false;
  bool ok = false;  // the view had pixels
  std::vector<uint8_t> pixels;  // w * h * 4, packed, as the view held them
};

// Copies the view of grabber.grab(frame), w x h pixels, into packed rows.
inline GrabbedPicture grab_packed(kavrix::FrameGrabber& grabber, int w, int h, int64_t frame) {
  const kavrix::GrabView view = grabber.grab(frame);
  GrabbedPicture out;
  out.from_screen = view.from_screen;
  out.has_alpha = view.has_alpha;
  out.ok = view.pixels != nullptr;
  if (!out.ok) return out;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int r = 0; r < h; ++r) {
    std::memcpy(&out.pixels[static_cast<size_t>(r) * w * 4],
                view.pixels + static_cast<int64_t>(r) * view.stride, static_cast<size_t>(w) * 4);
  }
  return out;
}

// One grab of `box` of `window` through a grabber made for it.
inline GrabbedPicture grab_once(kavrix::XConnection* conn, unsigned long window, const Box& box,
                                int64_t frame) {
  kavrix::FrameGrabber grabber(conn, window, {box.x, box.y, box.w, box.h});
  return grab_packed(grabber, box.w, box.h, frame);
}

inline std::vector<uint8_t> pattern_picture(int w, int h, int64_t frame) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  kavrix::generate_pattern_frame(p.data(), w, h, frame);
  return p;
}

// A picture of `box` on a screen of screen_w x screen_h painted with
// `painted`: blue, green and red of the painted colour where the box lies
// on the screen (the fourth byte is not compared there), the test pattern of
// `frame` (all four bytes) elsewhere. Gives the number of pixels that differ
// and describes the first in `first`.
inline int64_t picture_mismatches(const std::vector<uint8_t>& got, const Box& box, int screen_w,
                                  int screen_h, int64_t frame, const PixelFn& painted,
                                  std::string* first = nullptr) {
  const std::vector<uint8_t> pattern = pattern_picture(box.w, box.h, frame);
  int64_t wrong = 0;
  for (int row = 0; row < box.h; ++row) {
    for (int col = 0; col < box.w; ++col) {
      const int64_t sx = static_cast<int64_t>(box.x) + col, sy = static_cast<int64_t>(box.y) + row;
      const size_t at = (static_cast<size_t>(row) * box.w + col) * 4;
      const uint8_t* px = &got[at];
      bool same;
      uint8_t want[4];
      if (sx >= 0 && sy >= 0 && sx < screen_w && sy < screen_h) {
        const Rgb p = painted(static_cast<int>(sx), static_cast<int>(sy));
        want[0] = p.b, want[1] = p.g, want[2] = p.r, want[3] = px[3];
      } else {
        std::memcpy(want, &pattern[at], 4);
      }
      same = std::memcmp(px, want, 4) == 0;
      if (!same && wrong++ == 0 && first) {
        *first = "pixel (" + std::to_string(col) + ", " + std::to_string(row) + ") is bgra " +
                 std::to_string(px[0]) + " " + std::to_string(px[1]) + " " +
                 std::to_string(px[2]) + " " + std::to_string(px[3]) + ", expected " +
                 std::to_string(want[0]) + " " + std::to_string(want[1]) + " " +
                 std::to_string(want[2]) + " " + std::to_string(want[3]);
      }
    }
  }
  return wrong;
}

}  // namespace kavrix_test
