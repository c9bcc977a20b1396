// Turns the library's JSON reports into the lines the program prints when it
// is not asked for --json. A report that cannot be read (cut short by a very
// long path) is returned as it stands.
#pragma once

#include <string>

namespace kavrix_cli {

std::string describe_probe(const char* report);
std::string describe_screenshot(const std::string& path, const char* report);
std::string describe_recording(const std::string& path, const char* report);

// The worker's message of a recording that failed, from a stop or status
// report's "error" key; empty when there is none.
std::string recording_error(const char* report);

// The live line of a running recording, from a status report:
// "time=00:01:02.50 size=    1.25MiB dropped=0". Empty for an unreadable report.
std::string status_line(const char* report);

}  // namespace kavrix_cli
