// A seekable output of the muxer's that writes into a descriptor at the
// muxer's position, or with none only measures: what finishing a recording
// into a regular MP4 and saving a replay write through, in one pass with
// room for the index measured in a dry run before.
#pragma once

#include <cstdint>
#include <memory>

#include "record/ffmpeg_compat.h"

namespace kavrix {

struct FileSink {
  int fd = -1;       // -1: measure only
  int64_t pos = 0;
  int64_t end = 0;   // the furthest byte written
  int error = 0;     // errno of the first failed write
};

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

// Makes `out` write through `sink` (a custom, seekable AVIOContext with a
// buffer of `buffer_bytes`), which the caller keeps until `out` is done;
// null when out of memory (then `out` is left as it was).
IoContextPtr attach_file_sink(AVFormatContext* out, FileSink* sink, int buffer_bytes);

}  // namespace kavrix
