/*
 * Turns argv into a ParsedCommandLine: an invocation ready to run, text for help or version, or an
 * error with exit code 2 and a hint. CLI11 reads the words first. Flags and plain strings land
 * directly in the invocation, while values that need conversion are checked and kept as text in
 * Texts. After parsing they are converted, combinations that contradict each other are refused,
 * and default file names are filled in. Misspelt commands and options go through nearest_option
 * for a suggestion, and resolve_screen later settles which screen number applies.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "display_arg.h"
#include "file_name_template.h"
#include "kavrix.h"
#include "number_arg.h"
#include "region_arg.h"
#include "seconds_arg.h"
#include "window_list.h"

namespace kavrix_cli {
namespace {

// A check by one of the readers; `name` stands for the value in the help.
struct Check {
  // Returns an empty string for a good value and the error message otherwise, which is what CLI11
  // expects of a validator.
  std::function<std::string(const std::string&)> fn;
  const char* name;
};

// Takes a lambda and a value name so that an option's check can be written in one expression after
// the | sign.
Check check(std::function<std::string(const std::string&)> fn, const char* name) {
  return {std::move(fn), name};
}

// Attaches the check and the value name to an option. The -> of add_option binds tighter than |,
// so the option exists by the time this runs. The validator's own description is empty, leaving
// the value name alone in the help.
CLI::Option* operator|(CLI::Option* option, const Check& c) {
  auto fn = c.fn;
  return option->check(CLI::Validator([fn](std::string& text) { return fn(text); }, ""))
      ->type_name(c.name);
}

// The option texts as given; converted once the line has been read.
struct Texts {
  // An empty string means that the option was not given; the conversions in parse_command_line
  // test for that.
  std::string display, screen, region, fps, bitrate, duration, delay, monitor, window,
      png_level, quality, replay, crf;
  std::optional<std::string> window_name;  // may be given as ""
};

// --display and --screen, as every command that reads a screen takes them.
void add_screen_options(CLI::App* cmd, Texts& t, const char* display_help) {
  cmd->add_option("--display", t.display, display_help)
      | check([](const std::string& s) { return display_name_error(s); }, "NAME");
  // The upper limit is the largest int32_t, so the cast after parsing cannot overflow.
  cmd->add_option("--screen", t.screen,
                  "Screen number of the display (default: the one in the name, else 0)")
      | check([](const std::string& s) { return integer_error("screen", s, 0, 2147483647); },
                    "N");
}

// Shared by shot and record. Flags write straight into the invocation; the values with a syntax of
// their own go to Texts and are converted after the parse.
void add_source_options(CLI::App* cmd, Invocation& inv, Texts& t) {
  add_screen_options(cmd, t, "X display to capture, such as :1 or :0.1 (default: DISPLAY)");
  cmd->add_option("--region", t.region,
                  "Rectangle to capture, as X,Y,W,H or WxH+X+Y (slop, xrectsel);\n"
                  "default the whole screen")
      | check([](const std::string& s) { return region_error(s); }, "X,Y,W,H|WxH+X+Y");
  cmd->add_option("--monitor", t.monitor, "Monitor to capture, by number or output name")
      | check([](const std::string& s) { return monitor_error(s); }, "N|NAME");
  cmd->add_option("--window", t.window, "X window to capture, in decimal or 0x hex")
      | check([](const std::string& s) { return window_id_error(s); }, "ID");
  cmd->add_option("--window-name", t.window_name,
                  "X window to capture, picked by a regular expression (ECMAScript, any\n"
                  "case) found in its title or class; exactly one mapped window must match\n"
                  "('kavrix windows' lists them)")
      | check([](const std::string& s) { return window_name_error(s); }, "REGEX");
  cmd->add_flag("-s,--select", inv.select,
                "Draw the rectangle to capture with the mouse, or click a window (the\n"
                "desktop: the whole screen); Escape or the right button cancels");
  cmd->add_flag("-u,--focused", inv.focused, "Capture the focused window");
  cmd->add_flag("--cursor", inv.request.cursor, "Draw the mouse pointer into the pictures");
  cmd->add_flag("--test-pattern", inv.request.test_pattern,
                "Capture the moving test pattern (1920x1080, screen 0) instead of an X\n"
                "server; without it, a capture with no X server answering fails");
  // The last argument has to match the one given to parse_seconds later: that result is used
  // without a test, so the check must accept nothing the conversion would reject.
  cmd->add_option("--delay", t.delay, "Wait this many seconds before capturing")
      | check([](const std::string& s) { return seconds_error(s, "delay", true); },
                    "SECONDS");
  cmd->add_flag("--json", inv.json, "Print the bare JSON report (or a JSON error object)");
  cmd->add_flag("-n,--no-clobber", inv.no_clobber,
                "Refuse to replace an existing file (by default it is replaced)");
  cmd->add_flag("-q,--quiet", inv.quiet,
                "Print nothing on success: no status line, no summary (errors still\n"
                "go to standard error; --json's report still comes)");
}

// The length of the shortest way of editing one into the other by
// insertions, deletions, changes and swaps of neighbours.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; the answer
  // is in the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty string, i characters take i deletions, and in the next loop j characters take
  // j insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of a deletion, an insertion, and a change, which costs nothing when the
      // characters are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbours swapped cost 1 instead of two changes. For "regoin" and "region" at i = j =
      // 5, "oi" faces "io", so the cell becomes d[3][3] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Lets "--region", "-r" and a bare command name be compared on their letters alone; a word of
// nothing but dashes gives an empty string.
std::string without_dashes(const std::string& name) {
  const std::size_t at = name.find_first_not_of('-');
  return at == std::string::npos ? std::string() : name.substr(at);
}

// The options a command (or the program, before one) takes, as typed.
std::vector<std::string> option_names(const CLI::App* cmd) {
  std::vector<std::string> names;
  // CLI11 keeps names without their dashes, so they are put back for the suggestion to read as the
  // user would type it.
  for (const CLI::Option* option : cmd->get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The first word that no option of the command takes, among CLI11's left
// overs: "unknown option '--regoin'; did you mean --region?". Empty when
// the left overs are no options (an extra FILE).
std::string unknown_option_text(const std::vector<std::string>& extras, const CLI::App* cmd) {
  for (const std::string& word : extras) {
    // A lone "-" means standard output and "--" ends the options, so neither is reported as
    // unknown.
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    // Cuts off an attached value: "--regoin=0,0,10,10" is looked up as "--regoin". Without an
    // equals sign the whole word stays.
    const std::string typed = word.substr(0, word.find('='));
    std::string text = "unknown option '" + typed + "'";
    if (const std::string near = nearest_option(typed, option_names(cmd)); !near.empty()) {
      text += "; did you mean " + near + "?";
    }
    return text;
  }
  return {};
}

// Names the help of the first command word found anywhere in the line, since options may stand
// before it. parse_command_line compares this very text to find the command, so the wording of
// both must change together.
std::string hint_for(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* name : {"probe", "windows", "shot", "record"}) {
      if (std::strcmp(argv[i], name) == 0) return std::string("kavrix ") + name + " --help";
    }
  }
  return "kavrix --help";
}

// CLI11 ends some messages with a newline or splits them; one line is kept.
std::string one_line(std::string text) {
  // Newlines become spaces, so a message broken over two lines stays readable, and those at the
  // end are then trimmed.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Ignores case, so "CLIP.GIF" counts.
bool ends_with_gif(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII; hence the cast to unsigned char first.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gif";
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  // The options below are bound to members of this object and of t, so both must outlive
  // app.parse.
  Invocation& inv = parsed.invocation;
  Texts t;
  // Looks at the raw words because a line that fails to parse may never set inv.json, and the
  // caller still has to know that errors are wanted as JSON.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) parsed.json = true;
  }

  CLI::App app{"Screen capture for X11 desktops: probe the screen, list its windows, "
               "take screenshots, record video.",
               "kavrix"};
  app.set_version_flag("-V,--version", std::string("kavrix ") + kavrix_version(),
                       "Print the library's version and exit");
  // Exactly one command per line, which is why the commands can share one Texts and one
  // Invocation.
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  kavrix probe\n"
      "  kavrix windows\n"
      "  kavrix shot term.png --window-name '^xterm$'\n"
      "  kavrix shot screen.png --region 0,0,640,480\n"
      "  kavrix shot - | xclip -selection clipboard -t image/png\n"
      "  kavrix shot area.png --region \"$(slop)\" --delay 2\n"
      "  kavrix record clip.mp4 -r 30 -t 10 --bitrate 6M\n"
      "  kavrix record clip.gif --region 800x600+0+0   (Ctrl-C or q stops)\n"
      "  kavrix record demo.mkv -t 5 --test-pattern      (no X server needed)\n\n"
      "Exit status: 0 success, 1 the capture (or the window list) failed, 2 wrong\n"
      "arguments.\n"
      "Run 'kavrix COMMAND --help' for a command's options.");

  CLI::App* probe = app.add_subcommand(
      "probe", "Print what there is to capture, and whether an X server or the\n"
               "test pattern would be captured");
  probe->add_option("--display", t.display, "X display to ask, such as :1 (default: DISPLAY)")
      | check([](const std::string& s) { return display_name_error(s); }, "NAME");
  probe->add_flag("--json", inv.json,
                  "Print the bare JSON report, with \"source\" added (\"x11\" or \"pattern\")");

  CLI::App* windows = app.add_subcommand(
      "windows", "List the top-level windows, bottom to top: id, pid, geometry\n"
                 "(WxH+X+Y), class and title");
  add_screen_options(windows, t, "X display to ask, such as :1 or :0.1 (default: DISPLAY)");
  windows->add_flag("--json", inv.json, "Print the library's JSON report of the windows");

  CLI::App* shot = app.add_subcommand(
      "shot", "Take a screenshot into a PNG file, or to standard output with FILE -");
  // The option is kept so that its count can later tell a FILE left out, which gets a default
  // name, from an empty one, which is refused.
  CLI::Option* shot_file = shot->add_option(
      "FILE", inv.path,
      "PNG file to write (.jpg, .jpeg: JPEG); - for standard output. Default\n"
      "kavrix-YYYY-MM-DD_HH-MM-SS.png; strftime fields (%Y, %H, ...) and $w, $h\n"
      "(the capture's width and height) are filled in at the capture, $$ and\n"
      "%% give $ and %");
  add_source_options(shot, inv, t);
  shot->add_option("--png-level", t.png_level, "PNG compression level, 0 (none) to 9; 1 when not given")
      | check([](const std::string& s) { return integer_error("PNG level", s, 0, 9); },
                    "0-9");
  shot->add_option("--quality", t.quality, "JPEG quality, 1 to 100")
      | check([](const std::string& s) { return integer_error("quality", s, 1, 100); },
                    "1-100");

  CLI::App* rec = app.add_subcommand(
      "record",
      "Record the screen into a video file until the duration has passed,\n"
      "q is pressed (or comes as a line on a standard input that is no\n"
      "terminal), or Ctrl-C / SIGTERM / SIGHUP arrives; then finish the file\n"
      "and print a summary. On a terminal a status line shows the progress.\n"
      "Keys: q stop, p pause/resume, m chapter mark, s save the replay.\n"
      "SIGUSR1 saves the replay, SIGUSR2 pauses and resumes.");
  CLI::Option* rec_file =
      rec->add_option("FILE", inv.path,
                      "Video file; its extension picks the container (.mp4, .mkv, ...).\n"
                      "Default kavrix-YYYY-MM-DD_HH-MM-SS.mp4 (.gif with --gif); fields as\n"
                      "for shot. With --replay and no FILE, nothing but the replay is kept,\n"
                      "in memory");
  // The bounds here are repeated where the text is converted, and the two places must agree: the
  // converted value is used without a test.
  rec->add_option("-r,--fps", t.fps, "Frames per second, 1 to 120 (default 30)")
      | check([](const std::string& s) { return integer_error("fps", s, 1, 120); }, "N");
  rec->add_option("--bitrate", t.bitrate,
                  "Video bit rate: 6000 or 6000k (kbit/s), 6M (Mbit/s); above 100k\n"
                  "(default 8000k)")
      | check([](const std::string& s) { return bitrate_error(s); }, "RATE");
  add_source_options(rec, inv, t);
  rec->add_flag("--gif", inv.request.gif,
                "Produce an animated GIF (needs the ffmpeg program and a FILE ending in\n"
                ".gif, which implies it)");
  rec->add_flag("--vfr", inv.request.variable_frame_rate,
                "Variable frame rate: encode a picture only where the screen changed;\n"
                "the one before lasts until then (the file lasts as long all the same)");
  rec->add_option("-t,--duration", t.duration,
                  "Stop after this long: seconds (10, 2.5), mm:ss or hh:mm:ss[.frac], or\n"
                  "units (90s, 1m30s, 1h, 500ms)")
      | check([](const std::string& s) { return duration_error(s); }, "TIME");
  rec->add_option("--replay", t.replay,
                  "Keep the last SECONDS (1 to 600) in memory as a replay, saved by s or\n"
                  "SIGUSR1 into FILESTEM-replay-YYYYmmdd-HHMMSS.EXT")
      | check([](const std::string& s) { return integer_error("replay", s, 1, 600); },
                    "SECONDS");
  rec->add_option("--replay-dir", inv.replay_dir,
                  "Folder for the replay saves (default: FILE's folder, else the current\n"
                  "one)")
      ->type_name("DIR");
  // Any source name is possible, so only the length is checked here: 1 to 255 bytes.
  rec->add_option("--audio", inv.request.audio,
                  "The sound track: silent (the default), none, system (what the\n"
                  "speakers play), mic, both (mixed), or a sound source's name")
      ->type_name("silent|none|system|mic|both|NAME")
      ->check([](const std::string& s) {
        return s.empty() || s.size() > 255 ? std::string("--audio takes silent, none, system, "
                                                         "mic, both or a source name")
                                           : std::string();
      });
  // Accepts up to 63 at this point because the codec depends on FILE, which may come later in the
  // line; the tighter H.264 limit is applied after the parse.
  rec->add_option("--crf", t.crf,
                  "Constant quality instead of a bit rate: 0 (best) to 51 for H.264, to 63\n"
                  "for VP9 (.webm); lower is better and larger (x264's 23 is usual)")
      | check([](const std::string& s) { return integer_error("crf", s, 0, 63); }, "N");
  rec->add_option("--preset", inv.request.preset,
                  "The encoder's speed: ultrafast (the default), superfast, veryfast,\n"
                  "faster, fast, medium, slow, slower, veryslow, placebo; slower ones\n"
                  "make smaller files and need more CPU to keep up")
      ->type_name("NAME")
      ->check([](const std::string& s) {
        for (const char* name : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                 "slow", "slower", "veryslow", "placebo"}) {
          if (s == name) return std::string();
        }
        return "--preset takes ultrafast, superfast, veryfast, faster, fast, medium, slow, "
               "slower, veryslow or placebo, not '" + s + "'";
      });
  rec->add_flag("--frame-times", inv.request.frame_times,
                "Write FILE.frames.jsonl beside the file: one JSON line per picture, with\n"
                "its place on the time line and its capture time");

  // Has to come before argv[1] is read below.
  if (argc < 2) {
    parsed.exit_code = 2;
    parsed.error = "a command is needed: probe, windows, shot or record";
    parsed.hint = "kavrix --help";
    return parsed;
  }
  // Catches a wrong command before CLI11 does, to suggest a near name. A first word with a dash is
  // left to CLI11, as it may be --help or --version; an empty first word is an unknown command.
  if (argv[1][0] != '-' && std::strcmp(argv[1], "probe") != 0 &&
      std::strcmp(argv[1], "windows") != 0 &&
      std::strcmp(argv[1], "shot") != 0 && std::strcmp(argv[1], "record") != 0) {
    parsed.exit_code = 2;
    parsed.error = std::string("unknown command '") + argv[1] + "': probe, windows, shot or record";
    // Dashes do not matter to nearest_option, so it serves for commands too: "recrod" is one swap
    // from "record".
    if (const std::string near = nearest_option(argv[1], {"probe", "windows", "shot", "record"});
        !near.empty()) {
      parsed.error += "; did you mean " + near + "?";
    }
    parsed.hint = "kavrix --help";
    return parsed;
  }
  // CLI11 reports help and version by exception as well. Success derives from ParseError, so its
  // handler must stand first or a request for help would end with exit code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    std::ostringstream out, err;
    // exit() writes the text into the given streams instead of the terminal, so printing it is
    // left to the caller.
    parsed.exit_code = app.exit(e, out, err);
    parsed.out = out.str();
    return parsed;
  } catch (const CLI::ParseError& e) {
    parsed.exit_code = 2;
    parsed.error = one_line(e.what());
    // Words were left over, so the unknown option is named with a suggestion where possible. For a
    // leftover without a dash, CLI11's own message stays.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      const std::string command = hint_for(argc, argv);
      // The program's own options serve when no command was named, as with a misspelt option
      // alone.
      const CLI::App* cmd = &app;
      for (CLI::App* sub : {probe, windows, shot, rec}) {
        if (command == "kavrix " + sub->get_name() + " --help") cmd = sub;
      }
      // The true makes CLI11 include the words left over inside the command, where most options
      // are given.
      if (std::string text = unknown_option_text(app.remaining(true), cmd); !text.empty()) {
        parsed.error = std::move(text);
      }
    }
    // Matches CLI11's exact wording; with any other text its message would be passed on as it is.
    if (parsed.error == "A subcommand is required") {
      parsed.error = "a command is needed: probe, windows, shot or record";
    }
    parsed.hint = hint_for(argc, argv);
    return parsed;
  }

  // Fills in the error and returns a copy of parsed, so that each rule below can leave with a
  // single return statement.
  auto refuse = [&](std::string why) {
    parsed.exit_code = 2;
    parsed.error = std::move(why);
    parsed.hint = hint_for(argc, argv);
    return parsed;
  };

  // One command is certain to have been parsed here, so record is what remains when the other
  // three were not.
  inv.command = probe->parsed()     ? Command::probe
                : windows->parsed() ? Command::windows
                : shot->parsed()    ? Command::shot
                                    : Command::record;
  inv.display_name = t.display;
  // Dereferenced without a test because the option's check has already accepted the text with the
  // same bounds.
  if (!t.screen.empty()) inv.screen = static_cast<int32_t>(*parse_integer(t.screen, 0, 2147483647));
  if (!t.region.empty()) inv.request.region = parse_region(t.region);
  if (!t.monitor.empty()) inv.request.monitor = parse_monitor(t.monitor);
  if (!t.window.empty()) inv.request.window = parse_window_id(t.window);
  if (t.window_name) {
    // Reads the converted window, so the conversion above has to come first.
    if (inv.request.window) return refuse("--window and --window-name cannot go together");
    if (inv.request.test_pattern) {
      return refuse("--window-name needs an X server to find the window; it cannot go with "
                    "--test-pattern");
    }
    inv.window_name = t.window_name;
  }
  if (inv.select) {
    // Pairs whether an option was given with its name. The first one given, in this order, is
    // named: --select with both --region and --focused complains about --region.
    const std::pair<bool, const char*> others[] = {
        {!t.region.empty(), "--region"},     {!t.monitor.empty(), "--monitor"},
        {!t.window.empty(), "--window"},     {t.window_name.has_value(), "--window-name"},
        {inv.focused, "--focused"}};
    for (const auto& [given, name] : others) {
      if (given) return refuse(std::string("--select and ") + name + " cannot go together");
    }
  }
  // --select was dealt with above; this covers the two other ways of naming a window.
  if (inv.focused && (inv.request.window || t.window_name)) {
    return refuse(std::string("--focused and ") +
                  (inv.request.window ? "--window" : "--window-name") + " cannot go together");
  }
  // Both need a real pointer or focus, which the test pattern does not have.
  for (const auto& [given, name] :
       {std::pair<bool, const char*>{inv.select, "--select"}, {inv.focused, "--focused"}}) {
    if (given && inv.request.test_pattern) {
      return refuse(std::string(name) + " needs an X server; it cannot go with --test-pattern");
    }
  }
  if (!t.delay.empty()) inv.delay_s = *parse_seconds(t.delay, true);
  if (!t.png_level.empty()) inv.request.png_level = static_cast<int32_t>(*parse_integer(t.png_level, 0, 9));
  // The program's shots are compressed at level 1 unless asked otherwise:
  // about 7 ms more for a 1920x1080 desktop, and a file of tens of kB
  // instead of 8 MB. (The library's own default stays uncompressed.)
  if (inv.command == Command::shot && t.png_level.empty()) inv.request.png_level = 1;
  if (!t.quality.empty()) inv.request.quality = static_cast<int32_t>(*parse_integer(t.quality, 1, 100));
  // The limits that depend on FILE, GIF or replay concern recording alone, so a shot skips the
  // whole block.
  if (inv.command == Command::record) {
    if (!t.fps.empty()) inv.request.fps = static_cast<int32_t>(*parse_integer(t.fps, 1, 120));
    if (!t.bitrate.empty()) inv.request.bitrate_kbps = parse_bitrate(t.bitrate);
    if (!t.duration.empty()) inv.duration_s = parse_duration(t.duration);
    // Must follow the conversion of --bitrate, since that result is what shows the conflict.
    if (!t.crf.empty()) {
      if (inv.request.bitrate_kbps) {
        return refuse("--crf and --bitrate cannot go together: --crf sets a constant quality");
      }
      const int32_t crf = static_cast<int32_t>(*parse_integer(t.crf, 0, 63));
      // VP9 goes to 63, H.264 to 51; the file's extension picks the codec.
      const auto dot = inv.path.rfind('.');
      // "clip.WEBM" gives ".webm" and a limit of 63. Without a dot, or with FILE left out and the
      // path still empty, the extension matches neither and the limit is 51, which also suits the
      // default .mp4 name.
      std::string ext = dot == std::string::npos ? "" : inv.path.substr(dot);
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const int32_t most = ext == ".webm" || ext == ".ivf" ? 63 : 51;
      // For example, --crf 55 passes the option's check and is fine for clip.webm, but is refused
      // here for clip.mkv.
      if (crf > most) {
        return refuse("--crf " + std::to_string(crf) + " is out of range for " +
                      (most == 63 ? "VP9" : "H.264") + ": 0 to " + std::to_string(most));
      }
      inv.request.crf = crf;
    }
    if (!t.replay.empty()) inv.request.replay_s = static_cast<int32_t>(*parse_integer(t.replay, 1, 600));
    // FILE left out has two meanings: without --replay a dated default name is made, with it the
    // path stays empty and the recording is kept in memory. A FILE that was given must not be
    // empty.
    if (rec_file->count() == 0 && !inv.request.replay_s) {
      // The extension follows --gif, so the default name passes the test for .gif below.
      inv.path = default_file_name(inv.request.gif ? ".gif" : ".mp4");
    } else if (rec_file->count() == 0) {
      if (inv.request.frame_times) {
        return refuse("--frame-times needs a FILE: a recording into memory only has no file "
                      "to put it beside");
      }
    } else if (inv.path.empty()) {
      return refuse("FILE cannot be empty");
    }
    if (!inv.replay_dir.empty() && !inv.request.replay_s) {
      return refuse("--replay-dir needs --replay SECONDS");
    }
    // An empty folder looks like one not given, so the count is what shows that the user typed it.
    if (rec->count("--replay-dir") > 0 && inv.replay_dir.empty()) {
      return refuse("--replay-dir cannot be empty");
    }
    if (inv.path == "-") {
      return refuse("recording to standard output is not supported; give a file name such as "
                    "clip.mkv");
    }
    // Stands before the line that sets the flag from the name: here it can only come from --gif
    // itself, so a mismatch is a real contradiction.
    if (inv.request.gif && !ends_with_gif(inv.path)) {
      return refuse("--gif needs a FILE ending in .gif, not '" + inv.path + "'");
    }
    // A name ending in .gif implies --gif. The two tests that follow rely on it, so --replay with
    // clip.gif is refused even when --gif was not typed.
    if (ends_with_gif(inv.path)) inv.request.gif = true;
    if (inv.request.gif && inv.request.replay_s) {
      return refuse("--replay cannot go with a GIF: record into a video file such as clip.mp4");
    }
    if (inv.request.gif && inv.request.frame_times) {
      return refuse("--frame-times cannot go with a GIF: record into a video file such as "
                    "clip.mp4");
    }
  }
  // A shot may go to "-", so unlike for record that name is let through.
  if (inv.command == Command::shot && shot_file->count() == 0) {
    inv.path = default_file_name(".png");
  } else if (inv.command == Command::shot && inv.path.empty()) {
    return refuse("FILE cannot be empty");
  }
  return parsed;
}

// Returns the name with the fewest edits, or an empty string when none is close enough.
std::string nearest_option(const std::string& typed, const std::vector<std::string>& names) {
  const std::string body = without_dashes(typed);
  // One letter, or two, is too little to guess from.
  if (body.size() < 3) return {};
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& name : names) {
    const std::string other = without_dashes(name);
    // Skips one-letter options, which would be within an edit or two of many short words.
    if (other.size() < 2) continue;
    const std::size_t distance = edit_distance(body, other);
    // Close enough: one edit in a short name, two in a long one.
    const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, other.size() / 3));
    // The allowance grows with the candidate: 1 for "fps" (3 / 3), 2 for "region" (6 / 3), and
    // still 2 for "window-name", where 11 / 3 is capped. On a tie the earlier name stays.
    if (distance <= allowed && (best.empty() || distance < best_distance)) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// --screen wins over a number in the display name, and --display wins over the environment:
// --screen 2 with --display :0.1 gives 2. A null display_env counts as an empty name, and a name
// without a screen number gives 0.
int32_t resolve_screen(const Invocation& invocation, const char* display_env) {
  if (invocation.screen) return *invocation.screen;
  const std::string name =
      !invocation.display_name.empty() ? invocation.display_name : (display_env ? display_env : "");
  if (auto parsed = parse_display_name(name); parsed && parsed->screen) return *parsed->screen;
  return 0;
}

}  // namespace kavrix_cli
