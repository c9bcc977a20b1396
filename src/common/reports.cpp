/*
 * Builds the JSON texts by appending pieces to buffers the caller owns. Two appenders divide the
 * work: ReportText cuts a text where its buffer ends, while WholePieces refuses a piece that would
 * eat into the bytes reserved for what must still follow. The probe reports with lists format each
 * display, monitor or sound source into a scratch buffer through a ReportText, then offer it whole
 * to a WholePieces over the real buffer; the other reports write straight through a ReportText.
 * Sound sources are added in a second step, by reopening a finished probe report at its last
 * brace.
 */
#include "common/reports.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/json_escape.h"

namespace kavrix {

// Static storage starts as zeros, so this reads as an empty string until a report is written into
// it.
char g_probe_json[kProbeReportSize];

std::size_t format_fixed2(double value, char* out) {
  // std::to_chars with a precision gives what printf gives in the C locale,
  // rounding included; the longest double in fixed notation has 309 digits.
  const auto [end, ec] =
      std::to_chars(out, out + kFixed2Size - 1, value, std::chars_format::fixed, 2);
  // The longest result is a minus sign, 309 digits, a point and two decimals, 313 bytes, so the
  // 319 on offer hold it. Should the conversion fail all the same, the caller gets an empty string
  // and length 0.
  if (ec != std::errc()) {
    out[0] = '\0';
    return 0;
  }
  *end = '\0';
  return static_cast<std::size_t>(end - out);
}

namespace {

// Appends the pieces of one report into its buffer as snprintf with the
// buffer's size would: a longer text is cut at size - 1 bytes, and the buffer
// always ends with a zero byte.
class ReportText {
 public:
  // Ends the buffer at once, so it is an empty string even before the first piece. A size of 0
  // leaves the memory untouched.
  ReportText(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  // A copy would keep a length of its own over the same buffer, and the two would overwrite each
  // other's pieces.
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;

  ReportText& text(std::string_view s) {
    // With a size of 0 the subtraction below would wrap around. Otherwise len_ stays at size_ - 1
    // or less, so room cannot wrap: with size_ 8 and len_ 5 there is room for 2 bytes, and a piece
    // of 4 loses its last 2.
    if (size_ == 0) return *this;
    const std::size_t room = size_ - 1 - len_;
    const std::size_t n = s.size() < room ? s.size() : room;
    std::memcpy(out_ + len_, s.data(), n);
    len_ += n;
    out_[len_] = '\0';
    return *this;
  }
  ReportText& integer(int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 bytes hold every 64-bit number
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  ReportText& fixed2(double value) {
    char digits[kFixed2Size];
    return text(std::string_view(digits, format_fixed2(value, digits)));
  }
  std::size_t length() const { return len_; }
  // A JSON string: the quotes and the escaped bytes.
  ReportText& string(const char* raw) {
    // Escaping goes through a local buffer, which bounds a raw text of any length and shortens it
    // between whole characters. raw must not be null, since its length is measured first.
    char escaped[kEscapedPathSize];
    json_escape_path(raw, escaped);
    return text("\"").text(escaped).text("\"");
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t len_ = 0;
};

// The monitor and window members of a report that took one.
void target_members(ReportText& report, const ShotTarget& target, bool with_method) {
  // A monitor asked for but not matched is written as null; one not asked for leaves no key at
  // all.
  if (target.monitor_asked) {
    if (target.monitor) {
      report.text(",\"monitor\":{\"index\":")
          .integer(target.monitor_index)
          .text(",\"name\":")
          .string(target.monitor)
          .text("}");
    } else {
      report.text(",\"monitor\":null");
    }
  }
  if (target.window_asked) {
    report.text(",\"window\":").integer(target.window);
    if (with_method) {
      report.text(",\"window_method\":\"")
          .text(target.window_method ? target.window_method : "missing")
          .text("\"");
    }
  }
}

// Tests the first byte as well as the pointer, so an error buffer that holds an empty string adds
// no key.
void error_member(ReportText& report, const char* error) {
  if (error && error[0]) report.text(",\"error\":").string(error);
}

}  // namespace

// The short form for a single display, with index 0 and no monitor list. The temporary ReportText
// lives until the end of the whole chain.
void format_probe_report(char* out, std::size_t size, int32_t width, int32_t height,
                         int32_t refresh_hz) {
  ReportText(out, size)
      .text("{\"displays\":[{\"index\":0,\"width\":")
      .integer(width)
      .text(",\"height\":")
      .integer(height)
      .text(",\"refresh_hz\":")
      .integer(refresh_hz)
      .text("}],\"capture_method\":\"x11\",\"can_audio\":true}");
}

namespace {

// Appends whole pieces only: a piece that would leave less than `keep` bytes
// for what must follow it is refused, and the text stays as it was.
class WholePieces {
 public:
  // Writes the terminator unasked, so size must be at least 1; the callers check that before they
  // get here.
  WholePieces(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  // Goes on after the first `kept` bytes of the text `out` holds.
  WholePieces(char* out, std::size_t size, std::size_t kept) : out_(out), size_(size), len_(kept) {
    // Drops whatever followed the kept bytes. kept must be less than size.
    out_[len_] = '\0';
  }
  bool add(std::string_view piece, std::size_t keep) {
    // The 1 is the terminating zero. With a size of 100, 60 bytes used and 20 to keep, a piece of
    // 19 just fits (60 + 19 + 20 + 1 = 100) and one of 20 is refused. Comparing sums avoids a
    // subtraction that could wrap.
    if (len_ + piece.size() + keep + 1 > size_) return false;
    std::memcpy(out_ + len_, piece.data(), piece.size());
    len_ += piece.size();
    out_[len_] = '\0';
    return true;
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t len_ = 0;
};

// The fixed parts have names so that their sizes can be added up before anything is written; a
// changed wording then changes the reserve with it.
constexpr std::string_view kProbeStart = "{\"displays\":[";
constexpr std::string_view kProbeEnd = ",\"capture_method\":\"x11\",\"can_audio\":true}";
constexpr std::string_view kProbeCut = ",\"truncated\":true";
constexpr std::string_view kProbeXwayland = ",\"xwayland\":true";
constexpr std::string_view kCloseMonitors = "]}";
constexpr std::string_view kCloseDisplays = "]";

}  // namespace

void format_probe_report(char* out, std::size_t size, const ProbeDisplay* displays,
                         std::size_t count, bool xwayland) {
  // What every report needs after its last display, and after a display's
  // last monitor.
  const std::string_view last = xwayland ? kProbeXwayland : std::string_view();
  // The truncated mark is always counted in, because whether it is needed shows only once the
  // pieces have been tried. Without xwayland the tail is 1 + 17 + 41 = 59 bytes, with it 75.
  const std::size_t tail =
      kCloseDisplays.size() + kProbeCut.size() + kProbeEnd.size() + last.size();
  // While a display is open, its own two closing bytes have to stay free as well.
  const std::size_t in_display = kCloseMonitors.size() + tail;
  // The smallest report is the start, the tail and the zero byte: 13 + 59 + 1 = 73 bytes, or 89
  // with xwayland. Less room gives an empty string instead of half a report. Past this check the
  // closing pieces cannot be refused.
  if (size < kProbeStart.size() + tail + 1) {
    if (size > 0) out[0] = '\0';
    return;
  }
  WholePieces report(out, size);
  report.add(kProbeStart, tail);
  bool cut = false;
  char piece[kReportSize];
  // After one refusal nothing later is tried, even if it is shorter, so what is listed is an
  // unbroken start of the input.
  for (std::size_t d = 0; d < count && !cut; ++d) {
    const ProbeDisplay& display = displays[d];
    ReportText head(piece, sizeof piece);
    head.text(d == 0 ? "{\"index\":" : ",{\"index\":")
        .integer(display.index)
        .text(",\"width\":")
        .integer(display.width)
        .text(",\"height\":")
        .integer(display.height)
        .text(",\"refresh_hz\":")
        .integer(display.refresh_hz)
        .text(",\"monitors\":[");
    // A refused head leaves no trace of the display. An accepted one has opened its object and
    // list, which must then be closed below.
    if (!report.add(std::string_view(piece, head.length()), in_display)) {
      cut = true;
      break;
    }
    for (std::size_t m = 0; m < display.monitor_count; ++m) {
      const ProbeMonitor& monitor = display.monitors[m];
      ReportText entry(piece, sizeof piece);
      entry.text(m == 0 ? "{\"name\":" : ",{\"name\":")
          .string(monitor.name ? monitor.name : "")
          .text(",\"x\":")
          .integer(monitor.x)
          .text(",\"y\":")
          .integer(monitor.y)
          .text(",\"width\":")
          .integer(monitor.width)
          .text(",\"height\":")
          .integer(monitor.height)
          .text(monitor.primary ? ",\"primary\":true" : ",\"primary\":false")
          .text(",\"refresh_hz\":")
          .integer(monitor.refresh_hz)
          .text("}");
      // Leaves only the inner loop, so the open display still gets its closing; the outer loop
      // then stops on cut.
      if (!report.add(std::string_view(piece, entry.length()), in_display)) {
        cut = true;
        break;
      }
    }
    // Fits without a check: each piece added inside the display left room for these two bytes and
    // the tail.
    report.add(kCloseMonitors, tail);
  }
  // From here each step spends its own share of the reserve and keeps the rest for the steps after
  // it.
  report.add(kCloseDisplays, tail - kCloseDisplays.size());
  if (cut) report.add(kProbeCut, kProbeEnd.size() + last.size());
  // The end without its brace, then the members that come last, then the brace.
  report.add(kProbeEnd.substr(0, kProbeEnd.size() - 1), last.size() + 1);
  if (!last.empty()) report.add(last, 1);
  report.add("}", 0);
}

// Works on the finished text: it writes over the closing brace, adds the list and puts a brace
// back. The checks come before the first write, so a report they turn away keeps its bytes.
void append_probe_sound_sources(char* out, std::size_t size, const ProbeSoundSource* sources,
                                std::size_t count) {
  // The search stops at size, so a buffer with no terminator gives len equal to size and is turned
  // away.
  const std::size_t len = strnlen(out, size);
  if (len < 2 || len >= size || out[len - 1] != '}') return;
  // A monitor's name cannot pass for this mark, because its double quotes stand escaped in the
  // text.
  const bool already_cut = std::string_view(out, len).find(kProbeCut) != std::string_view::npos;
  constexpr std::string_view kOpen = ",\"audio_sources\":[";
  constexpr std::string_view kClose = "]";
  // Kept for the closing bracket, the mark if it is not there yet, and the brace: 1 + 17 + 1 = 19
  // bytes, or 2.
  const std::size_t tail = kClose.size() + (already_cut ? 0 : kProbeCut.size()) + 1;
  // len - 1, since the old brace is overwritten. A report of 100 bytes not yet cut needs 99 + 18 +
  // 19 + 1 = 137 bytes even for an empty list.
  if (len - 1 + kOpen.size() + tail + 1 > size) return;
  WholePieces report(out, size, len - 1);
  report.add(kOpen, tail);
  bool cut = false;
  char piece[kReportSize];
  for (std::size_t i = 0; i < count; ++i) {
    ReportText entry(piece, sizeof piece);
    // Null names and descriptions become empty strings here, because string() cannot take null.
    entry.text(i == 0 ? "{\"name\":" : ",{\"name\":")
        .string(sources[i].name ? sources[i].name : "")
        .text(",\"description\":")
        .string(sources[i].description ? sources[i].description : "")
        .text(sources[i].monitor ? ",\"monitor\":true}" : ",\"monitor\":false}");
    // A piece that filled the scratch buffer was cut short: never half an entry.
    if (entry.length() + 1 >= sizeof piece ||
        !report.add(std::string_view(piece, entry.length()), tail)) {
      cut = true;
      break;
    }
  }
  report.add(kClose, tail - kClose.size());
  // A second mark would repeat a key in the same object.
  if (cut && !already_cut) report.add(kProbeCut, 1);
  report.add("}", 0);
}

void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes, bool from_screen) {
  // No monitor and no window asked for: none of their members.
  format_screenshot_report(out, size, path, width, height, size_bytes, from_screen,
                           ShotTarget{false, nullptr, 0, false, 0, nullptr, 0, 0});
}

void format_screenshot_report(char* out, std::size_t size, const char* path, int32_t width,
                              int32_t height, int64_t size_bytes, bool from_screen,
                              const ShotTarget& target) {
  ReportText report(out, size);
  report.text("{\"ok\":true,\"output\":")
      .string(path)
      .text(",\"width\":")
      .integer(width)
      .text(",\"height\":")
      .integer(height)
      .text(",\"size_bytes\":")
      .integer(size_bytes)
      .text(",\"source\":\"")
      .text(pixel_source(from_screen))
      .text("\"");
  // The origin is told only for a monitor or a window; a shot without either has no x and y.
  if (target.monitor_asked || target.window_asked) {
    report.text(",\"x\":").integer(target.x).text(",\"y\":").integer(target.y);
  }
  target_members(report, target, true);
  report.text("}");
}

void format_status_report(char* out, std::size_t size, double elapsed_s, int64_t size_bytes,
                          int64_t dropped_frames, const char* error, bool paused,
                          int64_t replay_bytes, int64_t frames, int32_t gif_percent) {
  ReportText report(out, size);
  // Sizes are rounded to two decimals: 1572864 bytes are written as 1.50.
  report.text("{\"progress_percent\":0,\"elapsed_s\":")
      .fixed2(elapsed_s)
      .text(",\"size_mb\":")
      .fixed2(megabytes(size_bytes));
  if (paused) report.text(",\"paused\":true");
  if (replay_bytes >= 0) report.text(",\"replay_mb\":").fixed2(megabytes(replay_bytes));
  report.text(",\"dropped_frames\":").integer(dropped_frames);
  if (gif_percent >= 0) report.text(",\"gif_percent\":").integer(gif_percent);
  error_member(report, error);
  if (frames >= 0) report.text(",\"frames\":").integer(frames);
  report.text("}");
}

namespace {

// {"output":"PATH","size_mb":S,"duration_s":T,"frames":N, the start of the
// reports of a file recorded or saved.
void recorded_file_members(ReportText& report, const char* path, int64_t size_bytes,
                           double duration_s, int64_t frames) {
  // Leaves the object open; the caller adds its own members and must write the closing brace.
  report.text("{\"output\":")
      .string(path)
      .text(",\"size_mb\":")
      .fixed2(megabytes(size_bytes))
      .text(",\"duration_s\":")
      .fixed2(duration_s)
      .text(",\"frames\":")
      .integer(frames);
}

}  // namespace

void format_stop_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                        double duration_s, int64_t frames, int64_t dropped_frames,
                        bool from_screen, const char* error, const ShotTarget* target,
                        int32_t width, int32_t height, int64_t pattern_frames, int64_t marks,
                        SoundOutcome sound) {
  ReportText report(out, size);
  recorded_file_members(report, path, size_bytes, duration_s, frames);
  report.text(",\"dropped_frames\":").integer(dropped_frames);
  if (marks > 0) report.text(",\"marks\":").integer(marks);
  if (sound.audio) {
    report.text(",\"audio\":").string(sound.audio);
    // A sound error is told only beside a sound state; when audio is null it is left out too.
    if (sound.error && sound.error[0]) report.text(",\"audio_error\":").string(sound.error);
  }
  report.text(",\"source\":\"")
      .text(pixel_source(from_screen))
      .text("\"");
  // ShotTarget holds an origin but no size, so width and height come as arguments, and without a
  // target they are ignored.
  if (target) {
    report.text(",\"x\":")
        .integer(target->x)
        .text(",\"y\":")
        .integer(target->y)
        .text(",\"width\":")
        .integer(width)
        .text(",\"height\":")
        .integer(height);
    target_members(report, *target, false);
  }
  // When the whole recording was the pattern, the source member already says so and the count is
  // left out.
  if (from_screen && pattern_frames > 0) {
    report.text(",\"pattern_frames\":").integer(pattern_frames);
  }
  error_member(report, error);
  report.text("}");
}

void format_replay_report(char* out, std::size_t size, const char* path, int64_t size_bytes,
                          double duration_s, int64_t frames) {
  ReportText report(out, size);
  recorded_file_members(report, path, size_bytes, duration_s, frames);
  report.text("}");
}

}  // namespace kavrix
