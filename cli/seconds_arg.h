// Reads a time in seconds given on the command line, such as 10 or 0.5.
// The decimal separator is always the point, whatever the locale says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrix_cli {

// The longest time taken: a little over three years.
constexpr double kMaxSeconds = 1e8;

// The number of seconds, or nothing when the text is not a plain decimal
// number above 0 (0 or more with `allow_zero`) and at most kMaxSeconds: no
// sign, no comma, no exponent, no blanks, no inf or nan.
std::optional<double> parse_seconds(std::string_view text, bool allow_zero = false);

// Why parse_seconds refuses a text; empty when it accepts it. `what` names
// the value: "duration", "delay".
std::string seconds_error(std::string_view text, std::string_view what = "duration",
                          bool allow_zero = false);

}  // namespace kavrix_cli
