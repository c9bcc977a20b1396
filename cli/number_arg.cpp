/*
 * Turns command-line text into checked values, and into the sentence to print when the text is
 * refused. A parser gives nullopt for bad input; its error partner runs the same parser again and
 * returns an empty string for accepted text, so the two cannot disagree on what is valid. Decimal
 * text must pass a digits-only check before std::from_chars sees it, since from_chars would take a
 * leading minus for a signed value. No state is shared between calls.
 */
#include "number_arg.h"

#include <charconv>
#include <limits>

namespace kavrix_cli {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string decimal(int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

std::optional<int64_t> parse_integer(std::string_view text, int64_t lo, int64_t hi) {
  if (!all_digits(text)) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too large for int64_t comes back as an error code with value left at 0, so ec
  // must be tested as well as the range.
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

std::string integer_error(std::string_view what, std::string_view text, int64_t lo, int64_t hi) {
  if (parse_integer(text, lo, hi)) return {};
  return std::string(what) + " '" + std::string(text) + "' is not a whole number from " +
         decimal(lo) + " to " + decimal(hi);
}

std::optional<int32_t> parse_bitrate(std::string_view text) {
  int64_t scale = 1;  // kbit/s per unit
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    text.remove_suffix(1);
  } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
    text.remove_suffix(1);
    scale = 1000;
  }
  // Whole part, then for Mbit/s up to three decimals (whole kbit/s).
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{}
                                                              : text.substr(point + 1);
  // At most 12 digits, leading zeros included, keep the number below 10^12 and its product with
  // 1000 below 10^15. Neither from_chars nor the multiplication can then overflow, which is why
  // the result below is not checked.
  if (!all_digits(whole) || whole.size() > 12) return std::nullopt;
  if (point != std::string_view::npos) {
    // A fraction needs the M unit, so "6000.5" and "6.5k" are refused, and so is "2.M", whose
    // fraction is empty.
    if (scale == 1 || !all_digits(fraction) || fraction.size() > 3) return std::nullopt;
  }
  int64_t kbps = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), kbps);
  kbps *= scale;
  // Weight in kbit/s of the first decimal: for "2.5M" the whole part gives 2000, place starts at
  // 100 and the 5 adds 500, making 2500. With scale 1 place is 0, but the fraction is then empty
  // and the loop does not run.
  int64_t place = scale / 10;
  for (char c : fraction) {
    kbps += (c - '0') * place;
    place /= 10;
  }
  if (kbps <= 100 || kbps > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(kbps);
}

std::string bitrate_error(std::string_view text) {
  if (parse_bitrate(text)) return {};
  return "bit rate '" + std::string(text) +
         "' is not a rate above 100 kbit/s such as 6000, 6000k or 6M";
}

std::optional<uint32_t> parse_window_id(std::string_view text) {
  uint64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int base = 10;
  // A bare "0x" is too short for this branch and fails the digit check below on its 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // from_chars does not accept a 0x prefix in base 16, so it is skipped here.
    first += 2;
    base = 16;
  } else if (!all_digits(text)) {
    return std::nullopt;
  }
  if (first == last || *first == '+' || *first == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(first, last, value, base);
  // X resource ids have 29 bits.
  if (ec != std::errc() || end != last || value == 0 || value > 0x1FFFFFFFu) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string window_id_error(std::string_view text) {
  if (parse_window_id(text)) return {};
  return "window '" + std::string(text) +
         "' is not an X window id (0x1 to 0x1fffffff) such as 0x3c00007 or 62914567; "
         "xwininfo or xdotool print the ids of windows";
}

std::optional<Monitor> parse_monitor(std::string_view text) {
  // Digits alone mean a number and never fall back to a name: "99999999999" is refused, not taken
  // as an output name.
  if (all_digits(text)) {
    if (auto n = parse_integer(text, 0, std::numeric_limits<int32_t>::max())) {
      Monitor monitor;
      monitor.number = static_cast<int32_t>(*n);
      return monitor;
    }
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
    // signed and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  Monitor monitor;
  monitor.name = std::string(text);
  return monitor;
}

std::string monitor_error(std::string_view text) {
  if (parse_monitor(text)) return {};
  return "monitor '" + std::string(text) +
         "' is neither a monitor number (0 up) nor an output name such as HDMI-1";
}

}  // namespace kavrix_cli
