// Builds the JSON options text that kavrix_screenshot and kavrix_start take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "number_arg.h"
#include "region_arg.h"

namespace kavrix_cli {

struct CaptureRequest {
  int32_t display = 0;  // the screen number
  std::optional<Region> region;
  // Recording only; unset members are left out, so the library's defaults hold.
  std::optional<int32_t> fps;
  std::optional<int32_t> bitrate_kbps;
  bool gif = false;
  bool variable_frame_rate = false;  // "frame_rate_mode":"variable"
  bool test_pattern = false;
  std::optional<Monitor> monitor;
  bool cursor = false;
  std::optional<uint32_t> window;
  std::optional<int32_t> replay_s;  // "replay_s": the seconds kept in memory for saves
  bool frame_times = false;         // "frame_times": FILE.frames.jsonl beside the file
  // "audio": silent, none, system, mic, both or a sound source's name.
  std::optional<std::string> audio;
  std::optional<int32_t> crf;          // "crf": constant quality instead of the bit rate
  std::optional<std::string> preset;   // "preset": the encoder's speed step
  // Screenshot only.
  std::optional<int32_t> png_level;
  std::optional<int32_t> quality;
};

// One JSON object, e.g. {"display":0,"region":{"x":0,"y":0,"w":640,"h":480},"fps":30}.
std::string options_json(const CaptureRequest& request);

}  // namespace kavrix_cli
