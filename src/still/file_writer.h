// Output files of the still writers: opened as fopen(path, "wb") would,
// except that a FIFO is refused and an existing file is overwritten in
// place, and written with gathered writes whose first failure sticks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kavrix {

void put_be32(uint8_t* p, uint32_t v);

// The file as fopen(path, "wb") would give it, except that
//  * a FIFO is refused instead of waited on (the non-blocking open fails at
//    once when no reader is there, and fstat catches one that is);
//  * an existing regular file is not emptied at once but overwritten from
//    the start and cut to the written length when it is closed, on every
//    path. Dropping and then re-allocating the cached pages of a large file
//    costs several times as much as writing over them.
struct OutputFile {
  int fd = -1;
  bool regular = false;
  bool keeps_old_bytes = false;  // a regular file that was not empty
};

// fd is -1 when the file cannot be opened for writing.
OutputFile open_for_writing(const char* path);

// A file whose writes all have to succeed; the first failure sticks. Pieces
// are gathered and go out with one writev each time the list fills or the
// caller flushes; small pieces are copied, large ones are referenced in
// place until the flush. The destructor closes the file (cut to what was
// written) on every path.
class GatheredFile {
 public:
  explicit GatheredFile(const OutputFile& out) : fd_(out.fd), cut_(out.keeps_old_bytes) {}
  ~GatheredFile();
  GatheredFile(const GatheredFile&) = delete;
  GatheredFile& operator=(const GatheredFile&) = delete;

  // A piece longer than 16 bytes must stay untouched until the next flush.
  void put(const void* data, std::size_t n);
  void put_be32(uint32_t v);
  // Writes out everything gathered; false once any write has failed.
  bool flush();
  bool ok() const { return ok_; }
  // Flushes and closes; false when anything failed on the way.
  bool close();

 private:
  // Drops whatever an earlier, longer file left behind the written bytes.
  bool cut();

  static constexpr int kMaxPieces = 64;
  int fd_;
  bool cut_;
  bool ok_ = true;
  uint64_t written_ = 0;
  struct iovec iov_[kMaxPieces];
  int count_ = 0;
  uint8_t small_[kMaxPieces * 16];
  std::size_t small_used_ = 0;
};

}  // namespace kavrix
