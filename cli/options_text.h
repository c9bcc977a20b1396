// Builds the JSON options text that kavrix_screenshot and kavrix_start take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "region_arg.h"

namespace kavrix_cli {

struct CaptureRequest {
  int32_t display = 0;
  std::optional<Region> region;
  // Recording only; unset members are left out, so the library's defaults hold.
  std::optional<int32_t> fps;
  std::optional<int32_t> bitrate_kbps;
  bool gif = false;
};

// One JSON object, e.g. {"display":0,"region":{"x":0,"y":0,"w":640,"h":480},"fps":30}.
std::string options_json(const CaptureRequest& request);

}  // namespace kavrix_cli
