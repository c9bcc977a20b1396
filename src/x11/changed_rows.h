// Which rows of a picture changed since the picture before: the rows that a
// damage-driven capture read again, and that its conversion redoes.
#pragma once

#include <cstdint>
#include <vector>

#include "x11/frame_grab.h"

namespace kavrix {

struct RowBand {
  int32_t first, end;  // rows first to end - 1
  bool operator==(const RowBand&) const = default;
};

struct ChangedRows {
  bool whole = true;            // every row (the picture was read whole)
  std::vector<RowBand> bands;   // otherwise these, sorted, apart; none: unchanged
  bool unchanged() const { return !whole && bands.empty(); }
  void set_whole() {
    whole = true;
    bands.clear();
  }
  void set_unchanged() {
    whole = false;
    bands.clear();
  }
};

// The parts of `areas` (in pixels of the window) that lie in `rect`, in
// pixels of `rect`; areas outside it are left out.
std::vector<GrabRect> areas_within(const std::vector<GrabRect>& areas, const GrabRect& rect);

// The rows of `areas` (in pixels of a picture `height` rows high; parts
// outside it are dropped) as sorted bands; bands fewer than `gap` rows apart
// are joined, since a request for each costs more than the rows between.
std::vector<RowBand> rows_of(const std::vector<GrabRect>& areas, int32_t height,
                             int32_t gap = 16);

}  // namespace kavrix
