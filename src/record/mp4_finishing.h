// Turning a fragmented MP4 or MOV recording into a regular file, with its
// index (the moov box) in front of the media data.
#pragma once

#include <sys/types.h>

#include <vector>

#include "record/chapters.h"
#include "record/ffmpeg_compat.h"

namespace kavrix {

// Which file a recording wrote: its device and inode, taken when it was
// opened.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The muxers whose fragmented files finish_fragmented_file() turns into
// regular ones: MP4, MOV and their kin (3GP, 3G2, PSP, iPod). Others that
// fragment (ISMV, F4V, DASH) keep their own layout.
bool finishes_to_regular_file(const AVOutputFormat* format);

// Remuxes the fragmented file at `path` (written with the muxer `format`,
// and whose audio, if any, comes in frames of `audio_frame_size` samples)
// into a temporary file in its folder, then renames that over it: the same
// packets, one index in front, nothing fragmented. The new file is synced
// to the disk and its index checked before it takes the name. A link at
// `path` is followed and stays a link. Only the file `expected` names is
// finished, and only while it has that one name. Gives 0, or a negative
// AVERROR code when it did not; the fragmented file then stays as it was,
// and no temporary file is left.
// `chapters` (may be empty) go into the new file, the last ending at
// `chapters_end_ms`; where the first starts after 0, an untitled chapter
// comes before it.
int finish_fragmented_file(const char* path, const AVOutputFormat* format, int audio_frame_size,
                           const FileIdentity& expected,
                           const std::vector<Chapter>& chapters = {},
                           int64_t chapters_end_ms = 0);

}  // namespace kavrix
