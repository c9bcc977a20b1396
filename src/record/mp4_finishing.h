// Turning a fragmented MP4 or MOV recording into a regular file, with its
// index (the moov box) in front of the media data.
#pragma once

#include "record/ffmpeg_compat.h"

namespace kavrix {

// Remuxes the fragmented file at `path` (written with the muxer `format`)
// and whose audio, if any, comes in frames of `audio_frame_size` samples,
// into a temporary file beside it, then renames that over it: the same
// packets, one index in front, nothing fragmented. A link at `path` is
// followed and stays a link. Gives 0, or a negative AVERROR code when it
// could not; the fragmented file then stays as it was, and no temporary file
// is left.
int finish_fragmented_file(const char* path, const AVOutputFormat* format, int audio_frame_size);

}  // namespace kavrix
