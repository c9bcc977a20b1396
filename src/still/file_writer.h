// Output files of the still writers: a new file next to the target that
// takes its name once whole (or the target itself where it cannot be
// replaced), written with gathered writes whose first failure sticks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrix {

void put_be32(uint8_t* p, uint32_t v);

// Where the picture for `path` is written:
//  * for a regular file or a name still free, a new file (with the old
//    file's permissions, else 0666 less the umask as any new file) under a
//    fresh name in the same folder, which replaces the file at `path` only
//    once all of it is written; a failure leaves the old file as it was and
//    removes the new one. A link at `path` is followed and stays a link: the
//    new file goes into its target's folder and takes the target's name.
//  * for anything else (a device such as /dev/null, a /proc/self/fd name of
//    an anonymous file, a file with several names or of another owner), and
//    for an existing file in a folder where no file can be made, the file
//    itself, opened as fopen(path, "wb") would, except that a FIFO is
//    refused instead of waited on, and that an existing file is overwritten
//    from the start and cut to the written length when it is closed, on
//    every path.
struct OutputFile {
  int fd = -1;
  bool regular = false;
  bool keeps_old_bytes = false;  // written in place over a file that was not empty
  std::string temp;    // the new file's name; empty when written in place
  std::string target;  // the name it takes once whole
};

// fd is -1 when the file cannot be opened for writing.
OutputFile open_for_writing(const char* path);

// The errno of the first failure of the latest file that this thread
// opened with open_for_writing (the create, a write, the rename), or 0.
int last_write_errno();

// A file whose writes all have to succeed; the first failure sticks. Pieces
// are gathered and go out with one writev each time the list fills or the
// caller flushes; small pieces are copied, large ones are referenced in
// place until the flush. close() puts a new file in place of the target
// once everything went out; the destructor, on every other path, closes and
// removes a new file (or cuts a file written in place to what was written).
class GatheredFile {
 public:
  explicit GatheredFile(const OutputFile& out)
      : fd_(out.fd), cut_(out.keeps_old_bytes), temp_(out.temp), target_(out.target) {}
  ~GatheredFile();
  GatheredFile(const GatheredFile&) = delete;
  GatheredFile& operator=(const GatheredFile&) = delete;

  // A piece longer than 16 bytes must stay untouched until the next flush.
  void put(const void* data, std::size_t n);
  void put_be32(uint32_t v);
  // Writes out everything gathered; false once any write has failed.
  bool flush();
  bool ok() const { return ok_; }
  // Flushes and closes, and renames a new file over the target; false when
  // anything failed on the way (a new file is then removed).
  bool close();

 private:
  // Drops whatever an earlier, longer file left behind the written bytes.
  bool cut();

  static constexpr int kMaxPieces = 64;
  int fd_;
  bool cut_;
  std::string temp_;
  std::string target_;
  bool ok_ = true;
  uint64_t written_ = 0;
  struct iovec iov_[kMaxPieces];
  int count_ = 0;
  uint8_t small_[kMaxPieces * 16];
  std::size_t small_used_ = 0;
};

}  // namespace kavrix
