/*
 * Reduces damaged areas to the rows of a picture they touch: areas are first clipped and shifted
 * into a rectangle's own pixels, then flattened to row bands without their columns. Edges are
 * computed in 64 bits, so a position plus a size cannot overflow.
 */
#include "x11/changed_rows.h"

#include <algorithm>

namespace kavrix {

std::vector<GrabRect> areas_within(const std::vector<GrabRect>& areas, const GrabRect& rect) {
  std::vector<GrabRect> inside;
  for (const GrabRect& a : areas) {
    // For example, x 90 and width 30 in a rect at x 100, 50 wide, gives 0 to 20.
    const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(a.x) - rect.x, 0);
    const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(a.y) - rect.y, 0);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(a.x) + a.width - rect.x, rect.width);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(a.y) + a.height - rect.y, rect.height);
    if (x1 <= x0 || y1 <= y0) continue;
    inside.push_back({static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                      static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)});
  }
  return inside;
}

std::vector<RowBand> rows_of(const std::vector<GrabRect>& areas, int32_t height, int32_t gap) {
  std::vector<RowBand> bands;
  for (const GrabRect& a : areas) {
    if (a.width <= 0 || a.height <= 0) continue;
    const int64_t first = std::max<int64_t>(a.y, 0);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(a.y) + a.height, height);
    if (end <= first) continue;
    bands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end)});
  }
  std::sort(bands.begin(), bands.end(),
            [](const RowBand& a, const RowBand& b) { return a.first < b.first; });
  std::vector<RowBand> joined;
  for (const RowBand& b : bands) {
    // With gap 16, a band ending at 10 takes in one starting at 26, but not 27.
    if (!joined.empty() && static_cast<int64_t>(b.first) <= static_cast<int64_t>(joined.back().end) + gap) {
      // Sorting is by first row only, so a later band may end sooner: 0 to 50 must survive 10 to
      // 20.
      joined.back().end = std::max(joined.back().end, b.end);
    } else {
      joined.push_back(b);
    }
  }
  return joined;
}

}  // namespace kavrix
