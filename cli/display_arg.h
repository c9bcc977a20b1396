// Reads an X display name, "[host]:D[.S]" as DISPLAY holds it (":1", ":0.1",
// "unix:1", "localhost:10.0").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrix_cli {

struct DisplayName {
  std::string host;              // before the last ':', "" for this machine
  int32_t number = 0;            // D
  std::optional<int32_t> screen; // S, when given
  // Reached through this machine's socket /tmp/.X11-unix/XD: no host, or
  // "unix" (also as "unix/unix").
  bool local() const;
};

std::optional<DisplayName> parse_display_name(std::string_view text);
std::string display_name_error(std::string_view text);

}  // namespace kavrix_cli
