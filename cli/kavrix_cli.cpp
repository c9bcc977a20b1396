// kavrix: probe the screen, take a screenshot or record it from the command
// line, through libkavrix's public functions only.
//
// Exit codes: 0 success, 1 the library refused or failed, 2 wrong arguments.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "kavrix.h"
#include "options_text.h"
#include "recorder.h"
#include "region_arg.h"
#include "report_text.h"
#include "seconds_arg.h"

namespace {

using kavrix_cli::CaptureRequest;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& what, int32_t code, const std::string& last_error) {
  std::cerr << "kavrix: " << what << ": " << last_error << " (code " << code << ")\n";
  return kExitFailure;
}

void print_report(bool json, const char* report, const std::string& text) {
  if (json) {
    std::cout << (report ? report : "") << '\n';
  } else {
    std::cout << text << '\n';
  }
}

bool ends_with_gif(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gif";
}

// A missing directory is refused before the start, in plainer words than the
// worker's own message about the file it could not open.
std::string missing_directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (parent.empty() || std::filesystem::is_directory(parent, ec)) return {};
  return parent.string();
}

struct Arguments {
  bool json = false;
  std::string path;
  int32_t display = 0;
  std::string region;
  std::optional<int32_t> fps;
  std::optional<int32_t> bitrate;
  bool gif = false;
  std::string duration;  // empty: until a signal
};

CaptureRequest capture_request(const Arguments& args) {
  CaptureRequest request;
  request.display = args.display;
  if (!args.region.empty()) request.region = kavrix_cli::parse_region(args.region);
  request.fps = args.fps;
  request.bitrate_kbps = args.bitrate;
  request.gif = args.gif || ends_with_gif(args.path);
  return request;
}

int run_probe(const Arguments& args) {
  const char* report = nullptr;
  const int32_t rc = kavrix_probe(&report);
  if (rc != 0) return fail("probe failed", rc, kavrix_last_error());
  print_report(args.json, report, kavrix_cli::describe_probe(report));
  return 0;
}

int run_shot(const Arguments& args) {
  const std::string options = kavrix_cli::options_json(capture_request(args));
  const char* report = nullptr;
  const int32_t rc = kavrix_screenshot(args.path.c_str(), options.c_str(), &report);
  if (rc != 0) return fail("screenshot failed", rc, kavrix_last_error());
  print_report(args.json, report, kavrix_cli::describe_screenshot(args.path, report));
  return 0;
}

int run_record(const Arguments& args) {
  if (const std::string dir = missing_directory(args.path); !dir.empty()) {
    std::cerr << "kavrix: recording failed: directory '" << dir << "' does not exist\n";
    return kExitFailure;
  }
  kavrix_cli::RecordSettings settings;
  settings.path = args.path;
  settings.options_json = kavrix_cli::options_json(capture_request(args));
  if (!args.duration.empty()) settings.duration_s = kavrix_cli::parse_seconds(args.duration);
  // Progress only for a person watching: none in pipes, files and logs.
  if (isatty(STDERR_FILENO)) settings.status_stream = stderr;

  const kavrix_cli::RecordOutcome outcome = kavrix_cli::record(settings);
  if (outcome.code != 0) {
    return fail(outcome.failed_call == "kavrix_start" ? "recording failed to start"
                                                      : "recording failed to stop",
                outcome.code, outcome.error);
  }
  // The worker's own message, when it could not write the file at all (an
  // extension with no known container, or one that cannot hold the video),
  // or not to the end (a full disk, an I/O error, a failed GIF conversion).
  if (const std::string error = kavrix_cli::recording_error(outcome.stop_report.c_str());
      !error.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(args.path, ec)) {
      std::cerr << "kavrix: recording failed: " << error << "; '" << args.path
                << "' holds only what was written before\n";
      return kExitFailure;
    }
    std::cerr << "kavrix: recording failed: " << error << "; no file was written at '"
              << args.path
              << "' (is its extension a container for H.264 video such as .mp4 or .mkv,"
                 " or .gif with ffmpeg installed?)\n";
    return kExitFailure;
  }
  std::error_code ec;
  if (!std::filesystem::exists(args.path, ec)) {
    // A failed GIF conversion leaves no file and no message.
    std::cerr << "kavrix: recording failed: no file was written at '" << args.path << "'"
              << (capture_request(args).gif ? " (is ffmpeg installed for the GIF conversion?)"
                                            : "")
              << "\n";
    return kExitFailure;
  }
  print_report(args.json, outcome.stop_report.c_str(),
               kavrix_cli::describe_recording(args.path, outcome.stop_report.c_str()));
  return 0;
}

const CLI::Validator kSeconds(
    [](std::string& text) { return kavrix_cli::seconds_error(text); }, "SECONDS");

const CLI::Validator kRegion(
    [](std::string& text) { return kavrix_cli::region_error(text); }, "X,Y,W,H|WxH+X+Y");

void add_display_and_region(CLI::App* cmd, Arguments& args) {
  cmd->add_option("--display", args.display, "Screen number (default 0)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--region", args.region,
                  "Rectangle to capture, as X,Y,W,H or WxH+X+Y (slop, xrectsel);\n"
                  "default the whole screen")
      ->check(kRegion);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  CLI::App app{"Screen capture for X11 desktops: probe the screen, take screenshots, "
               "record video.\nWith no X server reachable, screen 0 is a 1920x1080 "
               "moving test pattern.",
               "kavrix"};
  app.set_version_flag("--version", std::string("kavrix ") + kavrix_version(),
                       "Print the library's version and exit");
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  kavrix probe\n"
      "  kavrix shot screen.png --region 0,0,640,480\n"
      "  kavrix shot area.png --region \"$(slop)\"\n"
      "  kavrix record clip.mp4 --fps 30 --duration 10\n"
      "  kavrix record clip.gif --region 800x600+0+0   (Ctrl-C stops)\n\n"
      "Exit status: 0 success, 1 the capture failed, 2 wrong arguments.\n"
      "Run 'kavrix COMMAND --help' for a command's options.");

  CLI::App* probe = app.add_subcommand("probe", "Print what there is to capture");
  probe->add_flag("--json", args.json, "Print the bare JSON report");

  CLI::App* shot = app.add_subcommand("shot", "Take a screenshot into a PNG file");
  shot->add_option("FILE", args.path, "PNG file to write")->required();
  add_display_and_region(shot, args);
  shot->add_flag("--json", args.json, "Print the bare JSON report");

  CLI::App* rec = app.add_subcommand(
      "record",
      "Record the screen into a video file until the duration has passed\n"
      "or Ctrl-C / SIGTERM arrives, then finish the file and print a summary.\n"
      "On a terminal a status line shows time, size and dropped frames.");
  rec->add_option("FILE", args.path,
                  "Video file; its extension picks the container (.mp4, .mkv, ...)")
      ->required();
  rec->add_option("--fps", args.fps, "Frames per second, 1 to 120 (default 30)")
      ->check(CLI::Range(1, 120));
  rec->add_option("--bitrate", args.bitrate, "Video bit rate in kbit/s, above 100 (default 8000)")
      ->check(CLI::Range(101, INT32_MAX));
  add_display_and_region(rec, args);
  rec->add_flag("--gif", args.gif,
                "Produce an animated GIF (needs the ffmpeg program; implied by a .gif FILE)");
  rec->add_option("--duration", args.duration, "Stop after this many seconds, such as 10 or 2.5")
      ->check(kSeconds);
  rec->add_flag("--json", args.json, "Print the bare JSON report");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kavrix: " << e.what() << "\n\n" << app.help();
    return kExitUsage;
  }

  if (probe->parsed()) return run_probe(args);
  if (shot->parsed()) return run_shot(args);
  return run_record(args);
}
