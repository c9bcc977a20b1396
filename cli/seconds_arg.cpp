#include "seconds_arg.h"

#include <charconv>
#include <cmath>

namespace kavrix_cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits at the start of `text`, with a point and digits after them
// when `fraction`; moves `text` past them. Nothing when none are there.
std::optional<double> take_number(std::string_view& text, bool fraction) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  if (fraction && n < text.size() && text[n] == '.') {
    std::size_t end = n + 1;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == n + 1) return std::nullopt;
    n = end;
  }
  const auto value = parse_seconds(text.substr(0, n), true);
  text.remove_prefix(n);
  return value;
}

// [HH:]MM:SS[.frac]
std::optional<double> clock_duration(std::string_view text) {
  double total = 0.0;
  int fields = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (fields > 0 && (field.size() < 2 || !is_digit(field[0]) || !is_digit(field[1]) ||
                       (field.size() > 2 && field[2] != '.'))) {
      return std::nullopt;
    }
    const auto value = take_number(field, last);
    if (!value || !field.empty() || (fields > 0 && *value >= 60.0)) return std::nullopt;
    total = total * 60.0 + *value;
    ++fields;
    if (last) break;
    text.remove_prefix(colon + 1);
  }
  if (fields < 2 || fields > 3) return std::nullopt;
  return total;
}

// 1h, 1m30s, 90s, 500ms, ...
std::optional<double> unit_duration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double seconds;
  };
  // In the order they are written; "ms" before "m", which it starts with.
  constexpr Unit kUnits[] = {{"h", 3600.0}, {"m", 60.0}, {"s", 1.0}, {"ms", 0.001}};
  double total = 0.0;
  int next_unit = 0;  // units before this one were written already, or skipped
  while (!text.empty()) {
    const auto value = take_number(text, true);
    if (!value) return std::nullopt;
    int unit = -1;
    if (text.substr(0, 2) == "ms") {
      unit = 3;
    } else if (!text.empty()) {
      for (int u = 0; u < 3; ++u) {
        if (text.substr(0, 1) == kUnits[u].name) unit = u;
      }
    }
    if (unit < next_unit) return std::nullopt;
    text.remove_prefix(kUnits[unit].name.size());
    // A fraction only in the last part: 1.5m30s says nothing clear.
    if (!text.empty() && *value != std::floor(*value)) return std::nullopt;
    total += *value * kUnits[unit].seconds;
    next_unit = unit + 1;
  }
  return total;
}

}  // namespace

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

std::optional<double> parse_duration(std::string_view text) {
  if (auto plain = parse_seconds(text)) return plain;
  if (text.empty()) return std::nullopt;
  const auto value =
      text.find(':') != std::string_view::npos ? clock_duration(text) : unit_duration(text);
  if (!value || !std::isfinite(*value) || *value <= 0.0 || *value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

std::string duration_error(std::string_view text) {
  if (parse_duration(text)) return {};
  return "duration '" + std::string(text) +
         "' is not a time above 0: give seconds (10, 2.5), mm:ss or hh:mm:ss[.frac] (1:30, "
         "00:01:30.5), or units (90s, 1m30s, 1h, 500ms); at most 100000000 s";
}

}  // namespace kavrix_cli
