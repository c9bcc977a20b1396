// The program's command line: commands, options and their checks, read into
// an Invocation. Nothing here runs a capture or prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options_text.h"

namespace kavrix_cli {

enum class Command { none, probe, windows, shot, record };

struct Invocation {
  Command command = Command::none;
  bool json = false;
  // FILE as given, its fields not yet expanded (file_name_template.h); "-"
  // for standard output (shot). With no FILE, the time-stamped default.
  std::string path;
  std::string display_name;  // --display, empty when not given
  std::optional<int32_t> screen;  // --screen
  // Everything but the screen number, which resolve_screen gives.
  CaptureRequest request;
  // --window-name: a regular expression that compiles (see window_list.h);
  // the window it picks becomes request.window before the capture.
  std::optional<std::string> window_name;
  // --select: the target is drawn with the mouse before the capture (see
  // area_selection.h); --focused: the focused window becomes request.window.
  bool select = false;
  bool focused = false;
  std::optional<double> duration_s;
  // record: where saves of the replay go (--replay-dir); empty: beside
  // FILE, or the current folder for a recording into memory only (--replay
  // with no FILE, when `path` is empty).
  std::string replay_dir;
  double delay_s = 0.0;
  bool no_clobber = false;  // -n: an existing file is refused, not replaced
  bool quiet = false;       // -q: no status line nor summary on success
};

struct ParsedCommandLine {
  // Set when the program ends here: 0 after --help or --version (`out`
  // holds the text), 2 for wrong arguments (`error` says why in one line and
  // `hint` names the help to read).
  std::optional<int> exit_code;
  std::string out;
  std::string error;
  std::string hint;  // "kavrix shot --help"
  bool json = false;  // --json was among the arguments, even when parsing failed
  Invocation invocation;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// The option among `names` ("--region", "-r", ...; or the commands) nearest
// to `typed` by edit distance, dashes aside (a swap of two letters counts
// one), when close enough to be what was meant; empty otherwise.
std::string nearest_option(const std::string& typed, const std::vector<std::string>& names);

// The screen to capture: --screen when given, else the screen part of the
// display name (":0.1" gives 1; --display's, else DISPLAY's), else 0.
int32_t resolve_screen(const Invocation& invocation, const char* display_env);

bool ends_with_gif(const std::string& path);

}  // namespace kavrix_cli
