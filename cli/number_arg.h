// Reads the numbers given on the command line: plain integers within a range,
// bit rates with a unit, X window ids, monitors by number or name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrix_cli {

// A decimal integer from `lo` to `hi`: digits only, no sign, no blanks.
std::optional<int64_t> parse_integer(std::string_view text, int64_t lo, int64_t hi);

// "What 'text' is not": "fps '0' is not a whole number from 1 to 120".
std::string integer_error(std::string_view what, std::string_view text, int64_t lo, int64_t hi);

// A video bit rate in kbit/s: "6000" and "6000k" are kbit/s, "6M" and "2.5M"
// Mbit/s (units in either case). Refused: 100 kbit/s or less, more than
// 2147483647, fractions of a kbit/s, anything else.
std::optional<int32_t> parse_bitrate(std::string_view text);
std::string bitrate_error(std::string_view text);

// An X window id, in decimal or as 0x hex (as xwininfo prints it), 1 to
// 0x1FFFFFFF (X ids have 29 bits).
std::optional<uint32_t> parse_window_id(std::string_view text);
std::string window_id_error(std::string_view text);

// A monitor: its number (digits only, 0 up) or its output name ("HDMI-1").
struct Monitor {
  std::optional<int32_t> number;  // set: by number
  std::string name;               // otherwise by this name
};
std::optional<Monitor> parse_monitor(std::string_view text);
std::string monitor_error(std::string_view text);

}  // namespace kavrix_cli
