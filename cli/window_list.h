// The top-level windows as kavrix_windows reports them: read into entries,
// written as the lines of `kavrix windows`, and picked by a regular
// expression for --window-name.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrix_cli {

struct WindowEntry {
  uint32_t id = 0;
  std::string title;
  std::string class_name;  // WM_CLASS's class ("Firefox")
  std::string instance;    // WM_CLASS's instance ("Navigator")
  int64_t pid = 0;         // 0 when unknown
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};

// The report's windows in its order; nothing when the report cannot be read
// (not JSON, no "windows" array). An entry whose id is not an X id is left
// out.
std::optional<std::vector<WindowEntry>> parse_window_report(const char* report);

// The text with everything that could act on a terminal replaced by '?':
// control characters (C0, DEL, C1), bytes that are not UTF-8, and the
// marks that reorder a line (U+202A to U+202E, U+2066 to U+2069).
std::string terminal_safe(std::string_view text);

// "0x400007", as xwininfo and --window take it.
std::string window_id_text(uint32_t id);

// One line a window, without a newline each: id, pid ("-" when unknown),
// geometry WxH+X+Y (X, Y in the screen, "+-5" for a negative one), class
// ("-" when there is none) and the title, the first four columns padded to
// the widest entry. Every text is terminal_safe.
std::vector<std::string> window_lines(const std::vector<WindowEntry>& windows);

// The options of kavrix_windows: {"display":S} with "x_display" when a
// display name is given.
std::string window_list_options(int32_t screen, const std::string& x_display);

// The report with only the windows whose ids are in `ids`, in its order; an
// unreadable report as it stands.
std::string window_report_subset(const char* report, const std::vector<uint32_t>& ids);

// --window-name: an ECMAScript regular expression (std::regex), matched
// without regard to case anywhere in the title, the class or the instance;
// of a longer text its first 1024 bytes (whole characters) are searched,
// with no end of the text there for '$'.
struct WindowNamePattern {
  std::string text;
  std::regex regex;
};

// The compiled pattern; nothing for one std::regex refuses (`why`, when not
// null, gets the reason).
std::optional<WindowNamePattern> compile_window_name(const std::string& text,
                                                     std::string* why = nullptr);
// Why compile_window_name refuses a text; empty when it accepts it.
std::string window_name_error(const std::string& text);

// Whether the title, class or instance matches. False also when the regex
// gives up (too complex for a long title).
bool window_matches(const WindowNamePattern& pattern, const WindowEntry& window);

struct WindowPick {
  std::vector<WindowEntry> mapped;    // mapped windows that match: the candidates
  std::vector<WindowEntry> unmapped;  // matching ones that are not mapped
};
WindowPick pick_windows(const WindowNamePattern& pattern,
                        const std::vector<WindowEntry>& windows);

}  // namespace kavrix_cli
