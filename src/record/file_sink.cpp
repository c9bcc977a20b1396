/*
 * FFmpeg's buffered output lands in sink_write, which advances the position and end kept in the
 * FileSink, while sink_seek only moves that position. attach_file_sink hooks both into the muxer.
 * The first write error sticks and fails later writes.
 */
#include "record/file_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kavrix {

namespace {

int sink_write(void* opaque, AvioWriteData data, int size) {
  FileSink& sink = *static_cast<FileSink*>(opaque);
  if (sink.error != 0) return AVERROR(sink.error);
  int done = 0;
  // With a negative fd the loop is skipped, yet the position advances as in a real write.
  while (sink.fd >= 0 && done < size) {
    const ssize_t n =
        pwrite(sink.fd, data + done, static_cast<size_t>(size - done), sink.pos + done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as EIO, since retrying it could loop forever.
    if (n <= 0) {
      sink.error = n < 0 ? errno : EIO;
      return AVERROR(sink.error);
    }
    done += static_cast<int>(n);
  }
  sink.pos += size;
  // Rewriting 8 bytes at 40 in 1000 leaves end at 1000.
  if (sink.pos > sink.end) sink.end = sink.pos;
  return size;
}

int64_t sink_seek(void* opaque, int64_t offset, int whence) {
  FileSink& sink = *static_cast<FileSink*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return sink.end;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += sink.pos;
      break;
    case SEEK_END:
      offset += sink.end;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  sink.pos = offset;
  return offset;
}

}  // namespace

IoContextPtr attach_file_sink(AVFormatContext* out, FileSink* sink, int buffer_bytes) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(buffer_bytes)));
  if (!buffer) return nullptr;
  IoContextPtr io(avio_alloc_context(buffer, buffer_bytes, 1, sink, nullptr, sink_write, sink_seek));
  if (!io) {
    // No context owns the buffer yet; later IoContextDeleter frees it.
    av_free(buffer);
    return nullptr;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  out->pb = io.get();
  out->flags |= AVFMT_FLAG_CUSTOM_IO;
  return io;
}

}  // namespace kavrix
