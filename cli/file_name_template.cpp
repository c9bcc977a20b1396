#include "file_name_template.h"

#include <cstring>

namespace kavrix_cli {
namespace {

// The conversions strftime knows; an unknown one is left as it is.
constexpr char kConversions[] = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ";
constexpr char kFlags[] = "-_0^#";

// The length of the strftime field at the start of `text` (which begins
// with '%'), or 0 when none starts there.
std::size_t field_length(std::string_view text) {
  std::size_t at = 1;
  while (at < text.size() && std::strchr(kFlags, text[at]) != nullptr && text[at] != '\0') ++at;
  // At most a width of a few digits: strftime pads to it.
  const std::size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 3) ++at;
  if (at < text.size() && (text[at] == 'E' || text[at] == 'O')) ++at;
  if (at >= text.size() || text[at] == '\0' || std::strchr(kConversions, text[at]) == nullptr) {
    return 0;
  }
  return at + 1;
}

std::string formatted(std::string_view field, const std::tm& when) {
  const std::string format(field);
  char text[256];
  const std::size_t n = std::strftime(text, sizeof text, format.c_str(), &when);
  std::string out(text, n);
  for (char& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

}  // namespace

std::string default_file_name(std::string_view extension) {
  return "kavrix-%Y-%m-%d_%H-%M-%S" + std::string(extension);
}

bool has_name_fields(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '%' && (name[i + 1] == '%' || field_length(name.substr(i)) > 0)) return true;
    if (name[i] == '$' && (name[i + 1] == 'w' || name[i + 1] == 'h' || name[i + 1] == '$')) {
      return true;
    }
  }
  return false;
}

bool needs_capture_size(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] != '$') continue;
    if (name[i + 1] == 'w' || name[i + 1] == 'h') return true;
    if (name[i + 1] == '$') ++i;  // "$$w" is "$w" as it is
  }
  return false;
}

std::string expand_file_name(std::string_view name, const std::tm& when, int64_t width,
                             int64_t height) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (c == '%' && next == '%') {
      out += '%';
      i += 2;
    } else if (c == '%' && field_length(name.substr(i)) > 0) {
      const std::size_t n = field_length(name.substr(i));
      out += formatted(name.substr(i, n), when);
      i += n;
    } else if (c == '$' && (next == 'w' || next == 'h')) {
      out += std::to_string(next == 'w' ? width : height);
      i += 2;
    } else if (c == '$' && next == '$') {
      out += '$';
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace kavrix_cli
