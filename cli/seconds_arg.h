// Reads a time given on the command line: seconds such as 10 or 0.5, and
// for a duration also the forms ffmpeg's -t takes (1:30, 00:01:30.5) and
// units (90s, 1m30s, 1h, 500ms). The decimal separator is always the
// point, whatever the locale says.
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

// A duration in seconds, above 0 and at most kMaxSeconds, written as
//   SECONDS            10, 2.5 (as parse_seconds)
//   [HH:]MM:SS[.frac]  1:30, 01:02:03.5: the fields after the first have
//                      two digits and are below 60
//   units              1h, 90s, 1.5s, 1m30s, 2h5m, 500ms: h, m, s, ms in
//                      that order, each at most once; only the last may
//                      have a fraction
// or nothing for any other text.
std::optional<double> parse_duration(std::string_view text);

// Why parse_duration refuses a text; empty when it accepts it.
std::string duration_error(std::string_view text);

}  // namespace kavrix_cli
