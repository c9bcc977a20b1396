/*
 * Words the library's JSON reports for people, and reads or sets single members of them. Each
 * exported function parses its report afresh through parse_object, so no state is kept between
 * calls. The member readers give 0 or an empty string where a key is absent or of another type, so
 * a partly filled report still makes a whole line. The describe functions pass on text that does
 * not parse, while status_line and the lookups answer with an empty or fallback value.
 */
#include "report_text.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace kavrix_cli {
namespace {

// A report counts only when it parses whole and is an object: null, cut-off text and a bare array
// all give nothing. Parse copies the strings, so the document does not depend on the report's
// buffer afterwards.
std::optional<rapidjson::Document> parse_object(const char* report) {
  if (!report) return std::nullopt;
  rapidjson::Document doc;
  doc.Parse(report);
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  return doc;
}

// A number written as a real, such as 3.0, is no Int64 to RapidJSON and reads as 0, just like a
// missing key.
int64_t int_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

// Takes integers as well as reals, so a duration written as 5 reads as 5.0.
double number_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsNumber()) return 0.0;
  return it->value.GetDouble();
}

std::string string_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return {};
  // The length is passed along so that a string with an embedded NUL is not cut there.
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Numbers are written without the locale, so that the lines read the same
// whatever LC_NUMERIC the program runs under: integers in decimal, reals
// with two decimals as "%.2f" gives them in the C locale.
std::string num(int64_t v) {
  // The longest value, the lowest int64_t, takes 20 characters with its sign, so to_chars cannot
  // run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

// At least `width` digits, zero-padded, as "%02lld" pads.
std::string num(int64_t v, size_t width) {
  std::string s = num(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string fixed2(double v, size_t width = 0) {
  // The largest double has 309 digits before the point; with a sign, the point and two decimals
  // that makes 313 characters, so every finite value fits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::string("0.00");
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// ", test pattern" when no pixel came from an X server.
std::string source_note(const rapidjson::Value& obj) {
  return string_member(obj, "source") == "pattern" ? ", test pattern" : "";
}

}  // namespace

std::string describe_probe(const char* report, bool from_screen) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  std::string text;
  auto displays = doc->FindMember("displays");
  if (displays != doc->MemberEnd() && displays->value.IsArray()) {
    for (const auto& d : displays->value.GetArray()) {
      if (!d.IsObject()) continue;
      text += "display " + num(int_member(d, "index")) + ": " + num(int_member(d, "width")) +
              "x" + num(int_member(d, "height")) + ", " + num(int_member(d, "refresh_hz")) +
              " Hz\n";
      // Its monitors, by the index and name that --monitor takes.
      auto monitors = d.FindMember("monitors");
      if (monitors == d.MemberEnd() || !monitors->value.IsArray()) continue;
      // Counts only the entries that are objects, so a skipped one leaves no gap in the printed
      // numbers.
      int index = 0;
      for (const auto& m : monitors->value.GetArray()) {
        if (!m.IsObject()) continue;
        auto primary = m.FindMember("primary");
        const bool is_primary =
            primary != m.MemberEnd() && primary->value.IsBool() && primary->value.GetBool();
        text += "  monitor " + num(index++) + ": " + string_member(m, "name") + " " +
                num(int_member(m, "width")) + "x" + num(int_member(m, "height")) + "+" +
                num(int_member(m, "x")) + "+" + num(int_member(m, "y")) + ", " +
                num(int_member(m, "refresh_hz")) + " Hz" + (is_primary ? ", primary" : "") + "\n";
      }
    }
  }
  // The report names the method a server would be read with; with none to
  // read, a capture is the pattern whatever it says.
  auto method = doc->FindMember("capture_method");
  if (method != doc->MemberEnd() && method->value.IsString()) {
    text += from_screen ? std::string("capture method: ") + method->value.GetString() + "\n"
                        : std::string("capture method: none (a capture would be the test "
                                      "pattern)\n");
  }
  // Recordings carry a sound track: silent by default, or what --audio names
  // from the sound server's sources.
  auto audio = doc->FindMember("can_audio");
  auto sources = doc->FindMember("audio_sources");
  // An audio_sources array decides the text even when it is empty; can_audio is looked at only
  // when there is no such array.
  if (sources != doc->MemberEnd() && sources->value.IsArray()) {
    if (sources->value.Empty()) text += "audio sources: none (recordings carry a silent track)\n";
    else text += "audio sources (record one with --audio NAME):\n";
    for (const auto& src : sources->value.GetArray()) {
      if (!src.IsObject()) continue;
      auto monitor = src.FindMember("monitor");
      const bool is_monitor =
          monitor != src.MemberEnd() && monitor->value.IsBool() && monitor->value.GetBool();
      const std::string description = string_member(src, "description");
      text += "  " + string_member(src, "name") + (description.empty() ? "" : ": " + description) +
              (is_monitor ? " (what a sink plays)" : "") + "\n";
    }
  } else if (audio != doc->MemberEnd() && audio->value.IsBool()) {
    text += std::string("audio: ") +
            (audio->value.GetBool()
                 ? "no sound server answered (recordings carry a silent track)"
                 : "no") +
            "\n";
  }
  // Each line above ends in a newline, and the last one is dropped here. The check is needed
  // because pop_back on an empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// The first display with a matching index decides, and later ones are not tried. A display without
// an index reads as 0 and so matches screen 0. With no match the outputs stay untouched, but a
// match with a side of 0 or less writes them and still returns false, so go by the result before
// using them.
bool probe_screen_size(const char* report, int32_t index, int64_t* width, int64_t* height) {
  auto doc = parse_object(report);
  if (!doc) return false;
  auto displays = doc->FindMember("displays");
  if (displays == doc->MemberEnd() || !displays->value.IsArray()) return false;
  for (const auto& d : displays->value.GetArray()) {
    if (!d.IsObject() || int_member(d, "index") != index) continue;
    *width = int_member(d, "width");
    *height = int_member(d, "height");
    return *width > 0 && *height > 0;
  }
  return false;
}

std::string describe_screenshot(const std::string& path, const char* report) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  return path + ": " + num(int_member(*doc, "width")) + "x" + num(int_member(*doc, "height")) +
         ", " + num(int_member(*doc, "size_bytes")) + " bytes" + source_note(*doc);
}

std::string describe_recording(const std::string& path, const char* report) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  const int64_t marks = int_member(*doc, "marks");
  const std::string marks_note =
      marks > 0 ? ", " + num(marks) + (marks == 1 ? " mark" : " marks") : std::string();
  const std::string counts = fixed2(number_member(*doc, "duration_s")) + " s, " +
                             num(int_member(*doc, "frames")) + " frames (" +
                             num(int_member(*doc, "dropped_frames")) + " dropped)";
  // With no file there is no size to give, so size_mb is left out of this line.
  if (path.empty()) {
    return "replay in memory only, no file: " + counts + marks_note + source_note(*doc);
  }
  return path + ": " + counts + ", " + fixed2(number_member(*doc, "size_mb")) + " MiB" +
         marks_note + source_note(*doc);
}

std::string describe_replay_save(const char* report) {
  auto doc = parse_object(report);
  if (!doc) return std::string("replay saved: ") + (report ? report : "");
  return "replay saved to " + string_member(*doc, "output") + ": " +
         fixed2(number_member(*doc, "duration_s")) + " s, " + num(int_member(*doc, "frames")) +
         " frames, " + fixed2(number_member(*doc, "size_mb")) + " MiB";
}

std::string recording_error(const char* report) {
  auto doc = parse_object(report);
  if (!doc) return {};
  return string_member(*doc, "error");
}

std::string status_line(const char* report, int32_t fps) {
  auto doc = parse_object(report);
  if (!doc) return {};
  const double elapsed = number_member(*doc, "elapsed_s");
  const int64_t dropped = int_member(*doc, "dropped_frames");
  const double size_mb = number_member(*doc, "size_mb");
  // Rounds to whole hundredths before splitting into fields, so that a carry reaches them all:
  // 59.996 s becomes 6000 and prints as 00:01:00.00, not as 60 seconds.
  const int64_t centis = static_cast<int64_t>(elapsed * 100.0 + 0.5);
  // Every slot of the time line that has passed holds a picture or counts
  // as dropped; the first slot is at the start.
  int64_t frames = static_cast<int64_t>(elapsed * fps) + 1 - dropped;
  // At 30 fps, 2.0 s with 3 dropped gives 60 + 1 - 3 = 58 frames. A report with more drops than
  // slots would go below 0.
  if (frames < 0) frames = 0;
  std::string line = "time=" + num(centis / 360000, 2) + ":" + num(centis / 6000 % 60, 2) + ":" +
                     num(centis / 100 % 60, 2) + "." + num(centis % 100, 2) +
                     " frames=" + num(frames);
  // Guards the division: a report at the very start, or one without elapsed_s, has an elapsed time
  // of 0.
  if (elapsed > 0.0) {
    // Pictures per second of the time line: the slots less the dropped ones.
    double rate = fps - static_cast<double>(dropped) / elapsed;
    // The same 3 drops in 2.0 s give 30 - 1.5 = 28.5; heavier losses stop at 0.
    if (rate < 0.0) rate = 0.0;
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed, 1);
    line += " fps=" + (ec == std::errc() ? std::string(buf, end) : std::string("0.0"));
  } else {
    line += " fps=0.0";
  }
  line += " size=" + fixed2(size_mb) + "MiB";
  // MiB to bits, then to units of 1000 bits per second: 1 MiB in 8 s is 8388.608 kbit over 8 s,
  // printed as 1048.6.
  const double kbps = elapsed > 0.0 ? size_mb * 1048576.0 * 8.0 / 1000.0 / elapsed : 0.0;
  {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kbps, std::chars_format::fixed, 1);
    line += " bitrate=" + (ec == std::errc() ? std::string(buf, end) : std::string("0.0")) +
            "kbit/s";
  }
  line += " dropped=" + num(dropped);
  // The key's presence decides, not its value, so a replay that holds 0 MiB is still shown.
  if (auto it = doc->FindMember("replay_mb"); it != doc->MemberEnd() && it->value.IsNumber()) {
    line += " replay=" + fixed2(it->value.GetDouble()) + "MiB";
  }
  if (auto it = doc->FindMember("paused"); it != doc->MemberEnd() && it->value.IsTrue()) {
    line += " paused";
  }
  return line;
}

std::string report_string(const char* report, const char* key) {
  auto doc = parse_object(report);
  if (!doc) return {};
  return string_member(*doc, key);
}

// Unlike int_member, the caller picks the fallback, so an absent member can be told from a real 0.
int64_t report_integer(const char* report, const char* key, int64_t missing) {
  auto doc = parse_object(report);
  if (!doc) return missing;
  auto it = doc->FindMember(key);
  if (it == doc->MemberEnd() || !it->value.IsInt64()) return missing;
  return it->value.GetInt64();
}

double report_number(const char* report, const char* key, double missing) {
  auto doc = parse_object(report);
  if (!doc) return missing;
  auto it = doc->FindMember(key);
  if (it == doc->MemberEnd() || !it->value.IsNumber()) return missing;
  return it->value.GetDouble();
}

std::string with_string_member(const char* report, const char* key, const std::string& value) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  auto& alloc = doc->GetAllocator();
  // The bytes are copied into the document's allocator, which must be the one that owns the tree
  // the value joins.
  rapidjson::Value text(value.data(), static_cast<rapidjson::SizeType>(value.size()), alloc);
  auto it = doc->FindMember(key);
  if (it != doc->MemberEnd()) {
    // Assignment in RapidJSON moves: text is null afterwards, as it is after AddMember, so it may
    // be used in one branch only.
    it->value = text;
  } else {
    doc->AddMember(rapidjson::Value(key, alloc), text, alloc);
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc->Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string error_object(const std::string& message, std::optional<int32_t> code,
                         const char* report) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("error");
  writer.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  // Tests for presence, so a code of 0 is written too.
  if (code) {
    writer.Key("code");
    writer.Int(*code);
  }
  // The object is still open here, as EndObject is not called; the brace added on return closes
  // it, after the report has had its chance to go in.
  std::string text(buffer.GetString(), buffer.GetSize());
  // The parse only checks that the report is an object. Its own text is spliced in rather than
  // written anew, which keeps its number spelling and member order, and a null or broken report
  // cannot spoil the result.
  if (auto doc = parse_object(report)) {
    // The library's report as it stands, as a member.
    text.insert(text.size(), std::string(",\"report\":") + report);
  }
  return text + "}";
}

}  // namespace kavrix_cli
