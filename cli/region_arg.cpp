/*
 * Reads a screen rectangle by eating its text from the front. parse_region trims the text, picks
 * one of the two forms by whether it holds a comma, and checks the sides. The form parsers work
 * through take_number and take_char, which shorten the view they are given, so the order of those
 * calls is the grammar. region_error runs the same parse, so the two cannot disagree about a text.
 */
#include "region_arg.h"

#include <charconv>
#include <limits>

namespace kavrix_cli {
namespace {

// Reads one unsigned decimal number at the front of text, digits only (no
// sign, no blanks), and moves text past it.
std::optional<int32_t> take_number(std::string_view& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes a leading minus, so the sign is refused here, for -0 too. Empty text already
  // fails through ec, so front() is not reached on it.
  if (ec != std::errc() || ptr == text.data() || text.front() == '-' ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(ptr - text.data()));
  return static_cast<int32_t>(value);
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// X,Y,W,H
std::optional<Region> parse_comma_form(std::string_view text) {
  Region r;
  int32_t* fields[] = {&r.x, &r.y, &r.w, &r.h};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0 && !take_char(text, ',')) return std::nullopt;
    auto n = take_number(text);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  if (!text.empty()) return std::nullopt;
  return r;
}

// WxH+X+Y
std::optional<Region> parse_geometry_form(std::string_view text) {
  Region r;
  auto w = take_number(text);
  // A failed take_char leaves the text as it was, so X can be tried after x.
  if (!w || !(take_char(text, 'x') || take_char(text, 'X'))) return std::nullopt;
  auto h = take_number(text);
  if (!h || !take_char(text, '+')) return std::nullopt;
  auto x = take_number(text);
  if (!x || !take_char(text, '+')) return std::nullopt;
  auto y = take_number(text);
  if (!y || !text.empty()) return std::nullopt;
  r.x = *x;
  r.y = *y;
  r.w = *w;
  r.h = *h;
  return r;
}

}  // namespace

std::optional<Region> parse_region(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  auto r = text.find(',') != std::string_view::npos ? parse_comma_form(text)
                                                    : parse_geometry_form(text);
  // The form parsers let a side of 0 through, as in 0,0,0,5; it is refused here.
  if (!r || r->w <= 0 || r->h <= 0) return std::nullopt;
  return r;
}

std::string region_error(std::string_view text) {
  if (parse_region(text)) return {};
  return "region '" + std::string(text) +
         "' is not X,Y,W,H or WxH+X+Y with offsets of 0 or more and sides of 1 or more";
}

}  // namespace kavrix_cli
