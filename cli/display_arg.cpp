/*
 * Splits an X display name into host, display number and optional screen; display_name_error runs
 * the same parser, so its message is empty exactly when the text parses.
 */
#include "display_arg.h"

#include "number_arg.h"

namespace kavrix_cli {

bool DisplayName::local() const { return host.empty() || host == "unix" || host == "unix/unix"; }

std::optional<DisplayName> parse_display_name(std::string_view text) {
  // Splitting at the last colon lets the host hold colons itself: "::1:0" gives host "::1", number
  // 0.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DisplayName name;
  name.host = std::string(text.substr(0, colon));
  for (char c : name.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  const size_t dot = rest.find('.');
  // X over TCP uses port 6000 + D, so D stops at 59535. With no dot, substr(0, npos) takes all of
  // rest.
  const auto number = parse_integer(rest.substr(0, dot), 0, 65535 - 6000);
  if (!number) return std::nullopt;
  name.number = static_cast<int32_t>(*number);
  if (dot != std::string_view::npos) {
    const auto screen = parse_integer(rest.substr(dot + 1), 0, 2147483647);
    if (!screen) return std::nullopt;
    name.screen = static_cast<int32_t>(*screen);
  }
  return name;
}

std::string display_name_error(std::string_view text) {
  if (parse_display_name(text)) return {};
  std::string message = "display '" + std::string(text) +
                        "' is not an X display name such as :1 or :0.1";
  // A bare "1" has no colon, so it fails to parse and gets the --screen 1 hint.
  if (parse_integer(text, 0, 2147483647)) {
    message += " (for screen " + std::string(text) + " use --screen " + std::string(text) + ")";
  }
  return message;
}

}  // namespace kavrix_cli
