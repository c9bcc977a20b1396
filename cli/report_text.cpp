#include "report_text.h"

#include <rapidjson/document.h>

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace kavrix_cli {
namespace {

std::optional<rapidjson::Document> parse_object(const char* report) {
  if (!report) return std::nullopt;
  rapidjson::Document doc;
  doc.Parse(report);
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  return doc;
}

int64_t int_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

double number_member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsNumber()) return 0.0;
  return it->value.GetDouble();
}

std::string printf_string(const char* format, auto... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

}  // namespace

std::string describe_probe(const char* report) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  std::string text;
  auto displays = doc->FindMember("displays");
  if (displays != doc->MemberEnd() && displays->value.IsArray()) {
    for (const auto& d : displays->value.GetArray()) {
      if (!d.IsObject()) continue;
      text += printf_string("display %" PRId64 ": %" PRId64 "x%" PRId64 ", %" PRId64 " Hz\n",
                            int_member(d, "index"), int_member(d, "width"),
                            int_member(d, "height"), int_member(d, "refresh_hz"));
    }
  }
  auto method = doc->FindMember("capture_method");
  if (method != doc->MemberEnd() && method->value.IsString()) {
    text += std::string("capture method: ") + method->value.GetString() + "\n";
  }
  auto audio = doc->FindMember("can_audio");
  if (audio != doc->MemberEnd() && audio->value.IsBool()) {
    text += std::string("audio: ") + (audio->value.GetBool() ? "yes" : "no") + "\n";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string describe_screenshot(const std::string& path, const char* report) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  return path + printf_string(": %" PRId64 "x%" PRId64 ", %" PRId64 " bytes",
                              int_member(*doc, "width"), int_member(*doc, "height"),
                              int_member(*doc, "size_bytes"));
}

std::string describe_recording(const std::string& path, const char* report) {
  auto doc = parse_object(report);
  if (!doc) return report ? report : "";
  return path + printf_string(": %.2f s, %" PRId64 " frames (%" PRId64 " dropped), %.2f MiB",
                              number_member(*doc, "duration_s"), int_member(*doc, "frames"),
                              int_member(*doc, "dropped_frames"),
                              number_member(*doc, "size_mb"));
}

std::string status_line(const char* report) {
  auto doc = parse_object(report);
  if (!doc) return {};
  const double elapsed = number_member(*doc, "elapsed_s");
  const int64_t centis = static_cast<int64_t>(elapsed * 100.0 + 0.5);
  return printf_string("time=%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64
                       " size=%8.2fMiB dropped=%" PRId64,
                       centis / 360000, centis / 6000 % 60, centis / 100 % 60, centis % 100,
                       number_member(*doc, "size_mb"), int_member(*doc, "dropped_frames"));
}

}  // namespace kavrix_cli
