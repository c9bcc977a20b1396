// --select: the user names the target with the mouse, as maim -s (slop)
// does. A drag takes the rectangle dragged over, whichever way it went; a
// click takes the window under the pointer (its client window, the one
// `kavrix windows` lists and --window takes), or the whole screen when the
// click is on the root window. Escape or the right button cancels.
//
// The pointer and the keyboard are grabbed on the screen's root window and
// the rectangle is outlined by four override-redirect windows just outside
// it, so that the outline is never in the picture. Grabs and windows belong
// to the program's connection: they are released when the selection ends,
// whatever way, and the server releases them itself when the connection
// closes, so a program killed meanwhile leaves none behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "region_arg.h"

namespace kavrix_cli {

class XClient;

struct Selection {
  enum class Kind { area, window, screen, cancelled, failed };
  Kind kind = Kind::failed;
  Region area;          // area: in the screen's root window
  uint32_t window = 0;  // window
  std::string error;    // failed: why
};

// Waits for the user's selection on `screen`. A grab that another program
// holds (it is retried for about a second, as a hotkey daemon may still hold
// the keyboard) fails with a message that says so.
Selection select_on_screen(XClient& client, int screen);

// How far (in pixels, along either axis) the pointer may move between the
// press and the release for a click.
constexpr int kClickSlop = 3;

// Whether the pointer moved far enough from the press for a drag.
bool beyond_click(int x0, int y0, int x1, int y1);

// The rectangle between the press and the pointer: its corners are the two
// points, whichever way the pointer went; at least 1x1.
Region dragged_rectangle(int x0, int y0, int x1, int y1);

// The outline's four bars (top, bottom, left, right), `thickness` pixels
// wide, just outside `area`: each is x, y, w, h; none inside the area.
std::array<Region, 4> outline_bars(const Region& area, int thickness);

}  // namespace kavrix_cli
