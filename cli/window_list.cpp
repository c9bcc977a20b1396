/*
 * Turns a JSON window report into entries, prints those as aligned table lines, and picks entries
 * by a regular expression. parse_window_report supplies the entries that window_lines formats and
 * pick_windows filters, while window_report_subset goes back to the JSON itself and cuts it down
 * to given ids. Titles and classes pass through terminal_safe before column widths are measured,
 * so padding fits what is printed. A name pattern has to be compiled by compile_window_name first,
 * and matching then runs on the raw strings. No state is kept between calls.
 */
#include "window_list.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>

namespace kavrix_cli {
namespace {

// A missing member and one of another type both give an empty string. The explicit length keeps
// text after an embedded NUL.
std::string string_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Falls back to 0 for a missing, fractional or out-of-range number, so callers can't tell those
// from a real 0.
int64_t int_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

// The length of the UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are not one (overlong, a surrogate, past U+10FFFF, cut).
size_t utf8_sequence(std::string_view text, size_t i, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length;
  uint32_t cp, min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[i + length - 1].
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // The bytes E0 80 80 decode to 0, below the minimum 0x800, so they are refused as overlong; ED
  // A0 80 gives 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return length;
}

// Tab and newline fall under 0x20 too, which keeps a title on its single line.
bool acts_on_terminal(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string geometry_text(const WindowEntry& w) {
  char text[96];
  // Four 64-bit numbers take at most 20 characters each; with three separators and the NUL that is
  // 84 bytes, so 96 cannot truncate.
  std::snprintf(text, sizeof text, "%lldx%lld+%lld+%lld", static_cast<long long>(w.width),
                static_cast<long long>(w.height), static_cast<long long>(w.x),
                static_cast<long long>(w.y));
  return text;
}

// Columns as a terminal shows them: a code point each (wide characters
// aside), so that classes with accents line up.
size_t shown_width(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void pad(std::string& line, std::string_view cell, size_t width) {
  line += cell;
  // The min keeps the unsigned subtraction from wrapping when a cell is wider than the column. A
  // 4-column cell in a column of 9 gets 9 - 4 + 2 = 7 spaces.
  line.append(width - std::min(width, shown_width(cell)) + 2, ' ');
}

// std::regex recurses once a character for patterns such as ".*x" and tries
// every start: a title of a few hundred kilobytes would overflow the stack,
// and a long one take seconds. The start of a text is searched, cut before
// a character that does not fit; '$' does not match at the cut.
constexpr size_t kSearchedBytes = 1024;

bool search(const std::regex& regex, const std::string& text) {
  size_t length = std::min(text.size(), kSearchedBytes);
  auto flags = std::regex_constants::match_default;
  // If a two-byte character starts at byte 1023, text[1024] is its continuation byte, so length
  // drops to 1023 and the whole character is left out.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    flags |= std::regex_constants::match_not_eol;  // the text goes on: no '$' at the cut
  }
  try {
    return std::regex_search(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length),
                             regex, flags);
  } catch (const std::regex_error&) {  // error_complexity, error_stack
    return false;
  }
}

}  // namespace

std::optional<std::vector<WindowEntry>> parse_window_report(const char* report) {
  if (!report) return std::nullopt;
  rapidjson::Document doc;
  doc.Parse(report);
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto list = doc.FindMember("windows");
  if (list == doc.MemberEnd() || !list->value.IsArray()) return std::nullopt;
  std::vector<WindowEntry> windows;
  for (const auto& w : list->value.GetArray()) {
    if (!w.IsObject()) continue;
    const int64_t id = int_member(w, "id");
    // X ids leave the top three bits clear, hence the upper limit. The lower one also drops
    // entries whose id is missing or not an integer, since int_member returns 0 for them.
    if (id < 1 || id > 0x1FFFFFFF) continue;
    WindowEntry entry;
    entry.id = static_cast<uint32_t>(id);
    entry.title = string_member(w, "title");
    entry.class_name = string_member(w, "class");
    entry.instance = string_member(w, "instance");
    entry.pid = int_member(w, "pid");
    entry.x = int_member(w, "x");
    entry.y = int_member(w, "y");
    entry.width = int_member(w, "width");
    entry.height = int_member(w, "height");
    auto mapped = w.FindMember("mapped");
    entry.mapped = mapped != w.MemberEnd() && mapped->value.IsBool() && mapped->value.GetBool();
    windows.push_back(std::move(entry));
  }
  return windows;
}

std::string terminal_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t length = utf8_sequence(text, i, &cp);
    if (length == 0 || acts_on_terminal(cp)) {
      safe += '?';
      i += length ? length : 1;
    } else {
      safe.append(text.substr(i, length));
      i += length;
    }
  }
  return safe;
}

std::string window_id_text(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(id));
  return text;
}

// Works in two passes, because no line can be padded until the widest cell of each column is
// known.
std::vector<std::string> window_lines(const std::vector<WindowEntry>& windows) {
  struct Cells {
    std::string id, pid, geometry, class_name, title;
  };
  std::vector<Cells> rows;
  size_t widths[4] = {0, 0, 0, 0};
  for (const WindowEntry& w : windows) {
    Cells c{window_id_text(w.id), w.pid > 0 ? std::to_string(w.pid) : "-", geometry_text(w),
            w.class_name.empty() ? "-" : terminal_safe(w.class_name), terminal_safe(w.title)};
    widths[0] = std::max(widths[0], shown_width(c.id));
    widths[1] = std::max(widths[1], shown_width(c.pid));
    widths[2] = std::max(widths[2], shown_width(c.geometry));
    widths[3] = std::max(widths[3], shown_width(c.class_name));
    rows.push_back(std::move(c));
  }
  std::vector<std::string> lines;
  for (const Cells& c : rows) {
    std::string line;
    pad(line, c.id, widths[0]);
    pad(line, c.pid, widths[1]);
    pad(line, c.geometry, widths[2]);
    // Without a title the class ends the line, so it is not padded and leaves no trailing spaces.
    if (c.title.empty()) {
      line += c.class_name;
    } else {
      pad(line, c.class_name, widths[3]);
      line += c.title;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string window_list_options(int32_t screen, const std::string& x_display) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("display");
  writer.Int(screen);
  if (!x_display.empty()) {
    writer.Key("x_display");
    writer.String(x_display.data(), static_cast<rapidjson::SizeType>(x_display.size()));
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Edits the parsed document instead of rebuilding it from WindowEntry, so members that
// parse_window_report ignores survive. Empty ids leave an empty array; a null report gives an
// empty string.
std::string window_report_subset(const char* report, const std::vector<uint32_t>& ids) {
  if (!report) return {};
  rapidjson::Document doc;
  doc.Parse(report);
  if (doc.HasParseError() || !doc.IsObject()) return report;
  auto list = doc.FindMember("windows");
  if (list == doc.MemberEnd() || !list->value.IsArray()) return report;
  auto& array = list->value;
  for (auto it = array.Begin(); it != array.End();) {
    const int64_t id = it->IsObject() ? int_member(*it, "id") : 0;
    // The comparison is made in 64 bits, so a negative or oversized id cannot wrap around to one
    // in the list.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      // Erase shifts the later elements down, keeping their order, and returns the position of the
      // next one, so the iterator must not advance here.
      it = array.Erase(it);
    } else {
      ++it;
    }
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<WindowNamePattern> compile_window_name(const std::string& text, std::string* why) {
  try {
    // nosubs drops capture groups, as only whether something matches is used.
    return WindowNamePattern{
        text, std::regex(text, std::regex::ECMAScript | std::regex::icase | std::regex::nosubs)};
  } catch (const std::regex_error& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

std::string window_name_error(const std::string& text) {
  std::string why;
  if (compile_window_name(text, &why)) return {};
  return "window name '" + terminal_safe(text) + "' is not a regular expression: " + why;
}

// Each field is searched separately, so '^' and '$' anchor to that field and no match spans two.
// If the regex gives up on the title, the class and instance are still tried.
bool window_matches(const WindowNamePattern& pattern, const WindowEntry& window) {
  return search(pattern.regex, window.title) || search(pattern.regex, window.class_name) ||
         search(pattern.regex, window.instance);
}

WindowPick pick_windows(const WindowNamePattern& pattern,
                        const std::vector<WindowEntry>& windows) {
  WindowPick pick;
  for (const WindowEntry& w : windows) {
    // Entries are copied, so the result does not depend on the input vector, and both lists keep
    // its order.
    if (window_matches(pattern, w)) (w.mapped ? pick.mapped : pick.unmapped).push_back(w);
  }
  return pick;
}

}  // namespace kavrix_cli
