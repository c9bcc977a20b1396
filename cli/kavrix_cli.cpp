// kavrix: probe the screen, list its windows, take a screenshot or record it
// from the command line, through libkavrix's public functions only.
//
// Exit codes: 0 success, 1 the capture or the window list failed, 2 wrong
// arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "area_selection.h"
#include "command_line.h"
#include "file_name_template.h"
#include "focused_window.h"
#include "kavrix.h"
#include "options_text.h"
#include "output_target.h"
#include "recorder.h"
#include "replay_name.h"
#include "report_text.h"
#include "terminal.h"
#include "window_list.h"
#include "x_check.h"
#include "x_client.h"

namespace {

using kavrix_cli::Command;
using kavrix_cli::Invocation;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Where the program's own lines go. With `data_on_stdout` (a PNG written to
// standard output) the summary, the report and the error object go to
// standard error instead.
struct Output {
  bool json = false;
  bool data_on_stdout = false;
  bool quiet = false;  // -q: no summary (the --json report still comes)

  std::ostream& lines() const { return data_on_stdout ? std::cerr : std::cout; }

  // The message on standard error; with --json also the error object.
  int failure(const std::string& message, std::optional<int32_t> code = std::nullopt,
              const char* report = nullptr) const {
    std::cerr << "kavrix: " << message;
    if (code) std::cerr << " (code " << *code << ")";
    std::cerr << '\n';
    if (json) lines() << kavrix_cli::error_object(message, code, report) << '\n';
    return kExitFailure;
  }

  void report(const std::string& report_json, const std::string& summary) const {
    if (json || !quiet) lines() << (json ? report_json : summary) << '\n';
  }
};

std::string display_env_text() {
  const char* value = std::getenv("DISPLAY");
  return value && value[0] ? std::string("DISPLAY=") + value : std::string("DISPLAY is not set");
}

const char kPatternHint[] = "; --test-pattern captures the test pattern instead";

kavrix_cli::CaptureRequest capture_request(const Invocation& inv) {
  kavrix_cli::CaptureRequest request = inv.request;
  request.display = kavrix_cli::resolve_screen(inv, std::getenv("DISPLAY"));
  return request;
}

void sleep_seconds(double seconds) {
  if (seconds <= 0.0) return;
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) *
                                  1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool names_standard_output(const std::string& path) {
  struct stat target, out;
  return stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

// Whether a 1x1 screenshot of screen 0 reads the X server: "x11", "pattern",
// or "" when the screenshot itself failed.
std::string source_of_screen() {
  kavrix_cli::MemoryFile scratch;
  if (!scratch.ok()) return {};
  kavrix_cli::CaptureRequest request;
  request.region = kavrix_cli::Region{0, 0, 1, 1};
  const std::string options = kavrix_cli::options_json(request);
  const char* report = nullptr;
  if (kavrix_screenshot(scratch.path().c_str(), options.c_str(), &report) != 0) return {};
  return kavrix_cli::report_string(report, "source");
}

int run_probe(const Output& out) {
  const char* report = nullptr;
  const int32_t rc = kavrix_probe(&report);
  if (rc != 0) return out.failure(std::string("probe failed: ") + kavrix_last_error(), rc);
  const std::string probe_report = report ? report : "";
  std::string why = kavrix_cli::missing_x_server(std::getenv("DISPLAY"));
  std::string source = "pattern";
  if (why.empty()) {
    source = source_of_screen();
    if (source != "x11") {
      source = "pattern";
      why = "nothing could be read from the X server (" + display_env_text() + ")";
    }
  }
  // --json says it in the report itself.
  if (!out.json && kavrix_cli::probe_says_xwayland(probe_report.c_str())) {
    std::cerr << "kavrix: " << kavrix_cli::kXwaylandWarning << '\n';
  }
  std::string text = kavrix_cli::describe_probe(probe_report.c_str(), source == "x11");
  if (source == "x11") {
    text += "\nsource: X server (" + display_env_text() + ")";
  } else {
    text += "\nsource: test pattern, 1920x1080: " + why +
            "; shot and record need --test-pattern";
  }
  out.report(kavrix_cli::with_string_member(probe_report.c_str(), "source", source), text);
  return 0;
}

// The window list of the screen the invocation names, as the library
// reports it; on failure the exit status, after the message.
struct WindowList {
  std::string report;
  std::vector<kavrix_cli::WindowEntry> windows;
  std::optional<int> failed;
};

WindowList list_windows(const Invocation& inv, const Output& out) {
  WindowList list;
  if (std::string missing = kavrix_cli::missing_x_server(std::getenv("DISPLAY"));
      !missing.empty()) {
    list.failed = out.failure(missing);
    return list;
  }
  const std::string options = kavrix_cli::window_list_options(
      kavrix_cli::resolve_screen(inv, std::getenv("DISPLAY")), inv.display_name);
  const char* report = nullptr;
  const int32_t rc = kavrix_windows(options.c_str(), &report);
  if (rc != 0) {
    const std::string error = kavrix_last_error();
    if (rc == KAVRIX_E_NO_SERVER) {
      list.failed = out.failure(error.empty() ? "no X server answered (" + display_env_text() + ")"
                                              : error,
                                rc);
    } else {
      list.failed = out.failure("cannot list the windows: " + error, rc);
    }
    return list;
  }
  list.report = report ? report : "";
  auto windows = kavrix_cli::parse_window_report(list.report.c_str());
  if (!windows) {
    list.failed = out.failure("cannot read the window list: " +
                              kavrix_cli::terminal_safe(list.report));
    return list;
  }
  list.windows = std::move(*windows);
  return list;
}

int run_windows(const Invocation& inv, const Output& out) {
  const WindowList list = list_windows(inv, out);
  if (list.failed) return *list.failed;
  if (out.json) {
    out.lines() << list.report << '\n';
  } else {
    for (const std::string& line : kavrix_cli::window_lines(list.windows)) {
      out.lines() << line << '\n';
    }
  }
  return 0;
}

// --window-name: the one mapped window whose title or class matches becomes
// the window to capture. The exit status when there is none or several.
std::optional<int> take_window_by_name(Invocation& inv, const Output& out) {
  if (!inv.window_name) return std::nullopt;
  const auto pattern = kavrix_cli::compile_window_name(*inv.window_name);
  if (!pattern) return out.failure(kavrix_cli::window_name_error(*inv.window_name));
  const WindowList list = list_windows(inv, out);
  if (list.failed) return list.failed;
  const kavrix_cli::WindowPick pick = kavrix_cli::pick_windows(*pattern, list.windows);
  const std::string shown = "'" + kavrix_cli::terminal_safe(*inv.window_name) + "'";
  if (pick.mapped.size() == 1) {
    inv.request.window = pick.mapped.front().id;
    return std::nullopt;
  }
  std::vector<uint32_t> ids;
  for (const auto& w : pick.mapped.empty() ? pick.unmapped : pick.mapped) ids.push_back(w.id);
  const std::string subset = kavrix_cli::window_report_subset(list.report.c_str(), ids);
  std::string message;
  if (pick.mapped.empty()) {
    message = "no mapped window's title or class matches " + shown +
              " ('kavrix windows' lists the windows)";
    if (!pick.unmapped.empty()) {
      message += "; these match but are not mapped, so they cannot be captured:";
      for (const std::string& line : kavrix_cli::window_lines(pick.unmapped)) {
        message += "\n  " + line;
      }
    }
  } else {
    message = std::to_string(pick.mapped.size()) + " windows match " + shown +
              "; pick one with --window ID or a narrower --window-name:";
    for (const std::string& line : kavrix_cli::window_lines(pick.mapped)) {
      message += "\n  " + line;
    }
  }
  return out.failure(message, std::nullopt, subset.c_str());
}

// XWayland shows X11 windows only: a capture there says so, on standard error.
void warn_about_xwayland(const Invocation& inv) {
  if (inv.request.test_pattern) return;
  const char* report = nullptr;
  if (kavrix_probe(&report) == 0 && kavrix_cli::probe_says_xwayland(report)) {
    std::cerr << "kavrix: " << kavrix_cli::kXwaylandWarning << '\n';
  }
}

// --select: what the user draws or clicks becomes the target; the exit status
// when the selection was cancelled or failed.
std::optional<int> take_selection(Invocation& inv, const Output& out) {
  if (!inv.select) return std::nullopt;
  std::string why;
  const std::unique_ptr<kavrix_cli::XClient> client = kavrix_cli::XClient::open(&why);
  if (!client) return out.failure(why);
  const kavrix_cli::Selection selection = kavrix_cli::select_on_screen(
      *client, kavrix_cli::resolve_screen(inv, std::getenv("DISPLAY")));
  switch (selection.kind) {
    case kavrix_cli::Selection::Kind::area: inv.request.region = selection.area; break;
    case kavrix_cli::Selection::Kind::window: inv.request.window = selection.window; break;
    case kavrix_cli::Selection::Kind::screen: break;
    case kavrix_cli::Selection::Kind::cancelled: return out.failure("selection cancelled");
    case kavrix_cli::Selection::Kind::failed: return out.failure(selection.error);
  }
  return std::nullopt;
}

// --focused: the focused window becomes the window to capture.
std::optional<int> take_focused_window(Invocation& inv, const Output& out) {
  if (!inv.focused) return std::nullopt;
  std::string why;
  const std::unique_ptr<kavrix_cli::XClient> client = kavrix_cli::XClient::open(&why);
  if (!client) return out.failure(why);
  const kavrix_cli::FocusedWindow focused = kavrix_cli::focused_window(
      *client, kavrix_cli::resolve_screen(inv, std::getenv("DISPLAY")));
  if (!focused.window) return out.failure(focused.error);
  inv.request.window = focused.window;
  return std::nullopt;
}

// A recording's region that the screen cannot hold: the file would be the
// test pattern wherever the screen is not. "" when it fits, when the region
// lies in a monitor or window, when the pattern is asked for, or when the
// screen is not known.
std::string region_larger_than_screen(const kavrix_cli::CaptureRequest& request) {
  if (!request.region || request.monitor || request.window || request.test_pattern) return {};
  const char* report = nullptr;
  int64_t width = 0, height = 0;
  if (kavrix_probe(&report) != 0 ||
      !kavrix_cli::probe_screen_size(report, request.display, &width, &height)) {
    return {};
  }
  const kavrix_cli::Region& r = *request.region;
  if (r.w <= width && r.h <= height) return {};
  return "the region " + std::to_string(r.w) + "x" + std::to_string(r.h) +
         " is larger than screen " + std::to_string(request.display) + " (" +
         std::to_string(width) + "x" + std::to_string(height) + ")";
}

// The reason an X server gave no pixels, for a capture that got the pattern.
std::string pattern_reason() {
  return "nothing was read from the X server (" + display_env_text() +
         "): it did not answer, the region lies outside the screen, or the screen's pixels "
         "cannot be read";
}

// A window that the X server does not have, for a capture that got the
// pattern in its place.
std::string missing_window_text(uint32_t window) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(window));
  return std::string("no window ") + id + " on the X server (" + display_env_text() +
         "); xwininfo -root -tree lists its windows";
}

// The size of what the request captures, as a grabber opened on it sees it,
// for $w and $h; nothing (and `error`) when there is no such source.
std::optional<std::pair<int64_t, int64_t>> capture_size(const kavrix_cli::CaptureRequest& request,
                                                        std::string& error) {
  struct Grabber {
    int32_t handle = 0;
    ~Grabber() {
      if (handle > 0) kavrix_grabber_close(handle);
    }
  } grabber;
  const std::string options = kavrix_cli::options_json(request);
  const char* info = nullptr;
  int32_t rc = kavrix_grabber_open(options.c_str(), &grabber.handle);
  if (rc == 0) rc = kavrix_grabber_info(grabber.handle, &info);
  if (rc != 0) {
    error = std::string(kavrix_last_error()) + " (code " + std::to_string(rc) + ")";
    return std::nullopt;
  }
  return std::make_pair(kavrix_cli::report_integer(info, "width", 0),
                        kavrix_cli::report_integer(info, "height", 0));
}

// FILE's fields filled in, at the capture: the local time now and, for $w
// and $h, the size of what is captured. The exit status when the size
// cannot be known: the source is not there, and the capture would fail
// (`failed` says how, as its own message would).
std::optional<int> expand_path(Invocation& inv, const Output& out, const std::string& failed) {
  int64_t width = 0, height = 0;
  if (kavrix_cli::needs_capture_size(inv.path)) {
    std::string error;
    const auto size = capture_size(capture_request(inv), error);
    if (!size) return out.failure(failed + error);
    std::tie(width, height) = *size;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  inv.path = kavrix_cli::expand_file_name(inv.path, local, width, height);
  return std::nullopt;
}

// For a FILE with fields: the X server's check, --delay and the window's
// pick come first, so that the fields are filled in at the capture and the
// checks of the file see the name they give.
std::optional<int> wait_and_name(Invocation& inv, const Output& out, const std::string& failed) {
  if (!inv.request.test_pattern) {
    if (std::string missing = kavrix_cli::missing_x_server(std::getenv("DISPLAY"));
        !missing.empty()) {
      return out.failure(missing + kPatternHint);
    }
  }
  warn_about_xwayland(inv);
  if (const auto status = take_selection(inv, out)) return *status;
  sleep_seconds(inv.delay_s);
  if (const auto status = take_window_by_name(inv, out)) return status;
  if (const auto status = take_focused_window(inv, out)) return status;
  return expand_path(inv, out, failed);
}

// -n: an existing file is left as it is and nothing is captured.
int refuse_clobbering(const std::string& path, const Output& out) {
  return out.failure("'" + path + "' exists already; -n (--no-clobber) leaves it as it is");
}

std::optional<int> refuse_existing(const Invocation& inv, const Output& out) {
  struct stat st;
  if (!inv.no_clobber || stat(inv.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return refuse_clobbering(inv.path, out);
}

int run_shot(Invocation inv, Output& out) {
  const std::string& path = inv.path;
  const bool to_stdout = path == "-";
  // A name with fields is made at the capture, after --delay.
  const bool named_later = !to_stdout && kavrix_cli::has_name_fields(path);
  if (named_later) {
    if (const auto status = wait_and_name(inv, out, "screenshot failed: ")) return *status;
  }
  const kavrix_cli::TargetKind kind =
      to_stdout ? kavrix_cli::TargetKind::stream : kavrix_cli::classify_target(path);
  // "/dev/stdout" and the like are standard output too: lines go elsewhere.
  out.data_on_stdout = to_stdout || names_standard_output(path);
  const std::string shown = to_stdout ? "standard output" : "'" + path + "'";
  if (kind == kavrix_cli::TargetKind::directory) {
    return out.failure("cannot write '" + path + "': " + std::strerror(EISDIR));
  }
  if (kind == kavrix_cli::TargetKind::file) {
    if (const std::string problem = kavrix_cli::write_problem(path); !problem.empty()) {
      return out.failure("cannot write '" + path + "': " + problem);
    }
    if (const auto status = refuse_existing(inv, out)) return *status;
  }
  if (!inv.request.test_pattern) {
    if (std::string missing = kavrix_cli::missing_x_server(std::getenv("DISPLAY"));
        !missing.empty()) {
      return out.failure(missing + kPatternHint);
    }
  }
  if (!named_later) {
    warn_about_xwayland(inv);
    if (const auto status = take_selection(inv, out)) return *status;
    sleep_seconds(inv.delay_s);
    if (const auto status = take_window_by_name(inv, out)) return *status;
    if (const auto status = take_focused_window(inv, out)) return *status;
  }

  std::unique_ptr<kavrix_cli::MemoryFile> scratch;
  if (kind == kavrix_cli::TargetKind::stream) {
    scratch = std::make_unique<kavrix_cli::MemoryFile>();
    if (!scratch->ok()) {
      return out.failure(std::string("cannot make a file in memory: ") +
                         std::strerror(scratch->error()));
    }
  }
  // A file is replaced only by a capture that succeeded: the picture goes to
  // a fresh name first. Standard output under a name of its own is written
  // where it is.
  std::unique_ptr<kavrix_cli::PendingFile> pending;
  if (kind == kavrix_cli::TargetKind::file && !out.data_on_stdout) {
    pending = std::make_unique<kavrix_cli::PendingFile>(path);
    if (!pending->ok()) pending.reset();
  }
  std::error_code ec;
  const bool existed = kind == kavrix_cli::TargetKind::file && std::filesystem::exists(path, ec);
  const std::string capture_path = scratch ? scratch->path() : pending ? pending->path() : path;
  const std::string options = kavrix_cli::options_json(capture_request(inv));
  const char* report = nullptr;
  const int32_t rc = kavrix_screenshot(capture_path.c_str(), options.c_str(), &report);
  if (rc != 0) {
    if (rc == -4 && !scratch) {
      if (const std::string reason = kavrix_cli::write_failure_reason(path); !reason.empty()) {
        return out.failure("cannot write '" + path + "': " + reason, rc);
      }
    }
    std::string error = kavrix_last_error();
    if (pending) {
      // The message names the file the user named.
      if (const std::size_t at = error.find(pending->path()); at != std::string::npos) {
        error.replace(at, pending->path().size(), path);
      }
    }
    return out.failure("screenshot failed: " + error, rc);
  }
  const std::string shot_report = report ? report : "";
  if (!inv.request.test_pattern &&
      kavrix_cli::report_string(shot_report.c_str(), "source") != "x11") {
    if (!scratch && !pending && !existed) std::filesystem::remove(path, ec);
    // The report names the file the user named, not the pending one.
    const std::string failed_report =
        pending ? kavrix_cli::with_string_member(shot_report.c_str(), "output", path)
                : shot_report;
    if (inv.request.window &&
        kavrix_cli::report_string(shot_report.c_str(), "window_method") == "missing") {
      return out.failure(missing_window_text(*inv.request.window), std::nullopt,
                         failed_report.c_str());
    }
    return out.failure(pattern_reason() + kPatternHint, std::nullopt, failed_report.c_str());
  }
  if (pending) {
    // With -n, a file that came meanwhile is still not replaced.
    if (const int err = pending->commit(!inv.no_clobber); err != 0) {
      if (err == EEXIST && inv.no_clobber) return refuse_clobbering(path, out);
      return out.failure("cannot write '" + path + "': " + std::strerror(err));
    }
  }
  if (scratch) {
    int fd = STDOUT_FILENO;
    if (!to_stdout) {
      fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return out.failure("cannot write " + shown + ": " + std::strerror(errno));
      if (isatty(fd)) {
        close(fd);
        return out.failure("refusing to write a PNG to the terminal " + shown);
      }
    }
    const int err = scratch->copy_to(fd);
    if (!to_stdout) close(fd);
    if (err != 0) return out.failure("cannot write to " + shown + ": " + std::strerror(err));
  }
  const std::string final_report = scratch || pending
                                       ? kavrix_cli::with_string_member(shot_report.c_str(),
                                                                        "output", path)
                                       : shot_report;
  out.report(final_report,
             kavrix_cli::describe_screenshot(to_stdout ? "standard output" : path,
                                             final_report.c_str()));
  return 0;
}

int run_record(Invocation inv, const Output& out) {
  const std::string& path = inv.path;
  // --replay with no FILE: the recording is kept in memory for the saves only.
  const bool memory_only = path.empty();
  // A name with fields is made at the start, after --delay.
  const bool named_later = kavrix_cli::has_name_fields(path);
  if (named_later) {
    if (const auto status = wait_and_name(inv, out, "recording failed to start: ")) {
      return *status;
    }
  }
  if (!memory_only) {
    switch (kavrix_cli::classify_target(path)) {
      case kavrix_cli::TargetKind::directory:
        return out.failure("cannot record into '" + path + "': " + std::strerror(EISDIR));
      case kavrix_cli::TargetKind::stream:
        return out.failure("cannot record into '" + path +
                           "': not a regular file (recordings go to files only)");
      case kavrix_cli::TargetKind::file:
        break;
    }
    if (const std::string problem = kavrix_cli::write_problem(path); !problem.empty()) {
      return out.failure("cannot write '" + path + "': " + problem);
    }
    if (const auto status = refuse_existing(inv, out)) return *status;
  }
  const std::string replay_folder = kavrix_cli::replay_folder(inv.replay_dir, path);
  if (inv.request.replay_s) {
    const std::string folder = replay_folder.empty() ? "." : replay_folder;
    if (const std::string problem =
            kavrix_cli::write_problem((std::filesystem::path(folder) / "replay.mp4").string());
        !problem.empty()) {
      return out.failure("cannot save replays into '" + folder + "': " + problem);
    }
  }
  if (!inv.request.test_pattern) {
    if (std::string missing = kavrix_cli::missing_x_server(std::getenv("DISPLAY"));
        !missing.empty()) {
      return out.failure(missing + kPatternHint);
    }
  }
  if (!named_later) {
    warn_about_xwayland(inv);
    if (const auto status = take_selection(inv, out)) return *status;
    sleep_seconds(inv.delay_s);
    if (const auto status = take_window_by_name(inv, out)) return *status;
    if (const auto status = take_focused_window(inv, out)) return *status;
  }

  // An existing file is replaced only by a recording that succeeded: until
  // then the recording goes to a fresh name in its folder. A new name is
  // recorded into from the start, so that a killed program leaves its file
  // there.
  // -n: a new name is taken now, so that a file made under it meanwhile
  // (during --delay, say) is refused rather than recorded over. Until the
  // recording has started it is only a claim, taken back on a failure.
  struct ClaimedName {
    std::string path;
    ~ClaimedName() {
      if (!path.empty()) unlink(path.c_str());
    }
  } claimed;
  if (inv.no_clobber && !memory_only) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return refuse_clobbering(path, out);
    if (fd >= 0) {
      close(fd);
      claimed.path = path;
    }
  }
  std::unique_ptr<kavrix_cli::PendingFile> pending;
  std::error_code ec;
  if (!memory_only && claimed.path.empty() && std::filesystem::exists(path, ec)) {
    pending = std::make_unique<kavrix_cli::PendingFile>(path);
    if (!pending->ok()) pending.reset();
  }
  const std::string record_path = pending ? pending->path() : path;
  // The frame times of a recording under a fresh name are beside that name
  // until it takes the file's; they go with it, else they go away.
  const std::string times_suffix = ".frames.jsonl";
  struct PendingTimes {
    std::string path;
    ~PendingTimes() {
      if (!path.empty()) unlink(path.c_str());
    }
  } pending_times;
  if (pending && inv.request.frame_times) pending_times.path = record_path + times_suffix;
  // The file the program names in its messages, after a failure.
  const std::string kept = "'" + path + "' was left as it was";

  const kavrix_cli::CaptureRequest request = capture_request(inv);
  if (const std::string problem = region_larger_than_screen(request); !problem.empty()) {
    return out.failure(problem);
  }
  kavrix_cli::RecordSettings settings;
  settings.path = record_path;
  settings.options_json = kavrix_cli::options_json(request);
  settings.fps = request.fps.value_or(30);
  settings.gif = request.gif;
  settings.duration_s = inv.duration_s;
  settings.replay = inv.request.replay_s.has_value();
  settings.replay_folder = replay_folder;
  settings.replay_output = path;
  // Progress only for a person watching: none in pipes, files and logs.
  if (isatty(STDERR_FILENO) && !inv.quiet) settings.status_stream = stderr;
  std::unique_ptr<kavrix_cli::Terminal> terminal =
      kavrix_cli::Terminal::open(isatty(STDIN_FILENO) != 0);
  settings.terminal = terminal.get();
  // Off a terminal, the commands come as lines (echo q > fifo).
  std::optional<kavrix_cli::CommandLines> command_lines;
  if (!isatty(STDIN_FILENO)) {
    command_lines.emplace(STDIN_FILENO);
    settings.command_lines = &*command_lines;
  }

  const kavrix_cli::RecordOutcome outcome = kavrix_cli::record(settings);
  terminal.reset();  // the terminal as it was, before anything more is printed
  // Started: what is under the name is the recording's, whatever follows.
  const bool claim_unused = outcome.code != 0 && outcome.failed_call == "kavrix_start";
  if (!claim_unused) claimed.path.clear();
  // The reports name the file the user named.
  const std::string stop_text =
      pending ? kavrix_cli::with_string_member(outcome.stop_report.c_str(), "output", path)
              : outcome.stop_report;
  const char* stop_report = stop_text.c_str();
  if (outcome.code != 0) {
    return out.failure(std::string(outcome.failed_call == "kavrix_start"
                                       ? "recording failed to start: "
                                       : "recording failed to stop: ") +
                           outcome.error,
                       outcome.code);
  }
  const bool written = memory_only || (std::filesystem::exists(record_path, ec) &&
                                       ((!pending && !inv.no_clobber) ||
                                        std::filesystem::file_size(record_path, ec) > 0));
  // The worker's own message, when it could not write the file at all (an
  // extension with no known container, or one that cannot hold the video),
  // or not to the end (a full disk, an I/O error, a failed GIF conversion).
  if (const std::string error = kavrix_cli::recording_error(stop_report); !error.empty()) {
    if (pending) {
      return out.failure("recording failed: " + error + "; " + kept, std::nullopt, stop_report);
    }
    if (memory_only) return out.failure("recording failed: " + error, std::nullopt, stop_report);
    if (written) {
      return out.failure("recording failed: " + error + "; '" + path +
                             "' holds only what was written before",
                         std::nullopt, stop_report);
    }
    return out.failure("recording failed: " + error + "; no file was written at '" + path +
                           "' (is its extension a container for H.264 video such as .mp4 or "
                           ".mkv, or .gif with ffmpeg installed?)",
                       std::nullopt, stop_report);
  }
  if (!written) {
    return out.failure("recording failed: no file was written at '" + path + "'" +
                           (request.gif ? " (is ffmpeg installed for the GIF conversion?)" : "") +
                           (pending ? "; " + kept : std::string()),
                       std::nullopt, stop_report);
  }
  if (kavrix_cli::report_integer(stop_report, "frames", -1) == 0) {
    return out.failure("recording failed: no frame was recorded (it ended before its first "
                       "picture)" + (pending ? "; " + kept
                                   : memory_only ? std::string()
                                                 : "; '" + path + "' holds none"),
                       std::nullopt, stop_report);
  }
  if (!inv.request.test_pattern && kavrix_cli::report_string(stop_report, "source") != "x11") {
    return out.failure(pattern_reason() +
                           (pending       ? "; " + kept
                            : memory_only ? std::string()
                                          : "; '" + path + "' holds the test pattern") +
                           kPatternHint,
                       std::nullopt, stop_report);
  }
  if (pending) {
    if (const int err = pending->commit(); err != 0) {
      return out.failure("cannot write '" + path + "': " + std::strerror(err) + "; " + kept,
                         std::nullopt, stop_report);
    }
    if (!pending_times.path.empty() &&
        rename(pending_times.path.c_str(), (path + times_suffix).c_str()) == 0) {
      pending_times.path.clear();
    }
  }
  // Read from the server, but not all of it: the server went away or the
  // window closed on the way. Most of it is real, so the file takes its
  // name; the user hears how much of it is the pattern.
  if (const int64_t pattern = kavrix_cli::report_integer(stop_report, "pattern_frames", 0);
      !inv.request.test_pattern && pattern > 0) {
    return out.failure(std::to_string(pattern) + " of " +
                           std::to_string(kavrix_cli::report_integer(stop_report, "frames", 0)) +
                           " frames are the test pattern: nothing more could be read from the X "
                           "server (" + display_env_text() + ") after the start" +
                           (memory_only ? std::string() : "; '" + path + "' keeps them"),
                       std::nullopt, stop_report);
  }
  // Sound was asked for but the track stayed silent: the file is kept, the
  // user hears why.
  if (kavrix_cli::report_string(stop_report, "audio") == "silent") {
    if (const std::string why = kavrix_cli::report_string(stop_report, "audio_error");
        !why.empty()) {
      std::cerr << "kavrix: warning: no sound was recorded (" << why
                << "); the sound track is silent\n";
    }
  }
  out.report(stop_text, kavrix_cli::describe_recording(path, stop_report));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away gives EPIPE, which is reported, not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
  kavrix_cli::ParsedCommandLine parsed = kavrix_cli::parse_command_line(argc, argv);
  if (!parsed.exit_code && parsed.invocation.command == Command::shot &&
      parsed.invocation.path == "-" && isatty(STDOUT_FILENO)) {
    parsed.exit_code = kExitUsage;
    parsed.error =
        "refusing to write a PNG to the terminal; redirect standard output "
        "(kavrix shot - > shot.png) or pipe it (kavrix shot - | xclip -selection clipboard "
        "-t image/png)";
    parsed.hint = "kavrix shot --help";
  }
  if (parsed.exit_code) {
    if (*parsed.exit_code == 0) {
      std::cout << parsed.out << std::flush;
      return 0;
    }
    std::cerr << "kavrix: " << parsed.error << "\nTry '" << parsed.hint
              << "' for more information.\n";
    if (parsed.json) {
      std::cout << kavrix_cli::error_object(parsed.error, std::nullopt, nullptr) << '\n';
    }
    return kExitUsage;
  }
  const Invocation& inv = parsed.invocation;
  // The library connects to the display that DISPLAY names.
  if (!inv.display_name.empty()) setenv("DISPLAY", inv.display_name.c_str(), 1);

  Output out;
  out.json = inv.json;
  out.quiet = inv.quiet;
  int status = kExitFailure;
  switch (inv.command) {
    case Command::probe: status = run_probe(out); break;
    case Command::windows: status = run_windows(inv, out); break;
    case Command::shot: status = run_shot(inv, out); break;
    case Command::record:
    case Command::none: status = run_record(inv, out); break;
  }
  std::cout.flush();
  if (!std::cout && status == 0) {
    std::cerr << "kavrix: cannot write to standard output\n";
    return kExitFailure;
  }
  return status;
}
