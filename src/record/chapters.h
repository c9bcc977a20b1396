// Chapter marks in a container: MP4 and MOV (a chapter track and the Nero
// "chpl" list, written with the index), Matroska and WebM (the Chapters
// element, written with the trailer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/ffmpeg_compat.h"

namespace kavrix {

struct Chapter {
  int64_t start_ms;
  std::string title;
};

// Adds `chapters` (sorted by start) to `ctx`, in milliseconds: each ends
// where the next starts, the last at `end_ms` (or a millisecond after its
// start, where that is later). A chapter that would start where the one
// before does starts a millisecond after it. Gives 0 or a negative AVERROR
// code (then some may be missing).
int add_chapters(AVFormatContext* ctx, const std::vector<Chapter>& chapters, int64_t end_ms);

}  // namespace kavrix
