// Reads a duration in seconds given on the command line, such as 10 or 0.5.
// The decimal separator is always the point, whatever the locale says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrix_cli {

// The number of seconds, or nothing when the text is not a plain decimal
// number above 0 (no sign, no comma, no exponent, no blanks).
std::optional<double> parse_seconds(std::string_view text);

// Why parse_seconds refuses a text; empty when it accepts it.
std::string seconds_error(std::string_view text);

}  // namespace kavrix_cli
