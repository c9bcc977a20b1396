// Reads a screen rectangle given on the command line, either as X,Y,W,H or
// as the X geometry WxH+X+Y that selection tools (slop, xrectsel) print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrix_cli {

struct Region {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

// The rectangle, or nothing when the text is neither form, a number does not
// fit in 32 bits, an offset is negative or a side is not positive. Surrounding
// white space (a trailing newline from a selection tool) is ignored.
std::optional<Region> parse_region(std::string_view text);

// Why parse_region refuses a text; empty when it accepts it.
std::string region_error(std::string_view text);

}  // namespace kavrix_cli
