#include "seconds_arg.h"

#include <charconv>
#include <cmath>

namespace kavrix_cli {

std::optional<double> parse_seconds(std::string_view text, bool allow_zero) {
  // Digits, then at most one point with digits after it.
  bool digits = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits || text.back() == '.') return std::nullopt;
  double value = 0.0;
  // from_chars reads the C locale's form only.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0.0 || (value == 0.0 && !allow_zero) || value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

std::string seconds_error(std::string_view text, std::string_view what, bool allow_zero) {
  if (parse_seconds(text, allow_zero)) return {};
  return std::string(what) + " '" + std::string(text) + "' is not a number of seconds " +
         (allow_zero ? "from 0" : "above 0") + " to 100000000 such as 10 or 2.5";
}

}  // namespace kavrix_cli
