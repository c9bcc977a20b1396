// Turns the library's JSON reports into the lines the program prints when it
// is not asked for --json. A report that cannot be read (cut short by a very
// long path) is returned as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavrix_cli {

// `from_screen`: whether a capture would read the X server (else the test
// pattern).
std::string describe_probe(const char* report, bool from_screen);
std::string describe_screenshot(const std::string& path, const char* report);
// The size of screen `index` in a probe report; false when it has none.
bool probe_screen_size(const char* report, int32_t index, int64_t* width, int64_t* height);
// `path` empty: a recording into memory only (--replay with no FILE). The
// marks are counted when there are any.
std::string describe_recording(const std::string& path, const char* report);
// The line for a save of the replay, from kavrix_save_replay's report:
// "replay saved to PATH: 29.97 s, 899 frames, 3.10 MiB".
std::string describe_replay_save(const char* report);

// The worker's message of a recording that failed, from a stop or status
// report's "error" key; empty when there is none.
std::string recording_error(const char* report);

// The live line of a running recording at `fps`, from a status report:
// "time=00:01:02.50 frames=1874 fps=30.0 size=1.25MiB bitrate=165.0kbit/s
// dropped=1", then " replay=0.84MiB" for a replay recording and " paused"
// while it is paused. The frames are the time line's slots so far less the dropped
// ones. Empty for an unreadable report.
std::string status_line(const char* report, int32_t fps);

// A string or integer member of a report; "" or `missing` when it has none.
std::string report_string(const char* report, const char* key);
int64_t report_integer(const char* report, const char* key, int64_t missing);
double report_number(const char* report, const char* key, double missing);

// The report with the string member `key` set to `value` (replaced where it
// is, else added last); an unreadable report as it stands.
std::string with_string_member(const char* report, const char* key, const std::string& value);

// {"error":"MESSAGE","code":C,"report":{...}}: the code and the library's
// report only where there are such.
std::string error_object(const std::string& message, std::optional<int32_t> code,
                         const char* report);

}  // namespace kavrix_cli
