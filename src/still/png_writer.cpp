#include "still/png_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#define KAVRIX_X86_VECTORS 1
#endif

// The file is produced in one pass over the pixels. The zlib stream is built
// a few stored blocks at a time in a staging buffer that stays in the cache:
// each block's scanline bytes (filter byte, then the reordered pixels) are
// written straight into place behind the block header and added to the
// Adler-32 while they are still hot; the CRC of the chunk runs over the
// staged bytes just before they go to the file. The bytes are the same as
// when the whole scanline data and the whole chunk are built in memory first.

namespace kavrix {

namespace {

const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

constexpr std::size_t kBlockData = 65535;         // bytes of a full stored block
constexpr std::size_t kBlockHeader = 5;           // BFINAL/BTYPE, LEN, NLEN
constexpr std::size_t kStageSlack = 2 + 4;        // zlib header, Adler-32
constexpr int kMaxStageBlocks = 256;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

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

OutputFile open_for_writing(const char* path) {
  OutputFile out;
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return out;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return out;
  }
  out.fd = fd;
  out.regular = S_ISREG(st.st_mode);
  out.keeps_old_bytes = out.regular && st.st_size > 0;
  return out;
}

// A file whose writes all have to succeed; the first failure sticks. Pieces
// are gathered and go out with one writev each time the list fills or the
// caller flushes; small pieces are copied into `small_`, large ones are
// referenced in place until the flush.
class PngFile {
 public:
  explicit PngFile(const OutputFile& out) : fd_(out.fd), cut_(out.keeps_old_bytes) {}
  ~PngFile() {
    if (fd_ >= 0) {
      cut();
      ::close(fd_);
    }
  }
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  void put(const void* data, std::size_t n) {
    if (n == 0) return;
    if (n <= 16) {
      if (small_used_ + n > sizeof small_ || count_ == kMaxPieces) flush();
      uint8_t* at = small_ + small_used_;
      std::memcpy(at, data, n);
      small_used_ += n;
      // Continue the previous piece when it ends right there.
      if (count_ > 0 && static_cast<uint8_t*>(iov_[count_ - 1].iov_base) +
                                iov_[count_ - 1].iov_len == at) {
        iov_[count_ - 1].iov_len += n;
        return;
      }
      iov_[count_++] = {at, n};
      return;
    }
    if (count_ == kMaxPieces) flush();
    iov_[count_++] = {const_cast<void*>(data), n};
  }
  void put_be32(uint32_t v) {
    uint8_t b[4];
    kavrix::put_be32(b, v);
    put(b, 4);
  }
  // Writes out everything gathered; false once any write has failed.
  bool flush() {
    struct iovec* v = iov_;
    int left = count_;
    while (ok_ && left > 0) {
      const ssize_t n = ::writev(fd_, v, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok_ = false;
        break;
      }
      if (n == 0) {
        ok_ = false;
        break;
      }
      std::size_t done = static_cast<std::size_t>(n);
      written_ += static_cast<uint64_t>(n);
      while (left > 0 && done >= v->iov_len) {
        done -= v->iov_len;
        ++v;
        --left;
      }
      if (left > 0) {
        v->iov_base = static_cast<uint8_t*>(v->iov_base) + done;
        v->iov_len -= done;
      }
    }
    count_ = 0;
    small_used_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }
  // Flushes and closes; false when anything failed on the way.
  bool close() {
    flush();
    const bool cut_ok = cut();
    const int fd = fd_;
    fd_ = -1;
    const bool closed = ::close(fd) == 0;
    return ok_ && cut_ok && closed;
  }

 private:
  // Drops whatever an earlier, longer file left behind the written bytes.
  bool cut() {
    if (!cut_) return true;
    cut_ = false;
    return ::ftruncate(fd_, static_cast<off_t>(written_)) == 0;
  }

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

// One chunk as length, then type and data (which the CRC covers), then CRC.
void put_small_chunk(PngFile& file, const uint8_t* type_and_data, std::size_t data_length) {
  file.put_be32(static_cast<uint32_t>(data_length));
  file.put(type_and_data, data_length + 4);
  file.put_be32(png_crc32(type_and_data, data_length + 4));
}

// Reordering of whole pixels: BGRA to RGBA swaps bytes 0 and 2 of each
// little-endian 32-bit pixel; `alpha_or` 0xFF000000 makes it opaque.
void reorder_pixels_portable(uint8_t* dst, const uint8_t* src, std::size_t count, bool bgra,
                             uint32_t alpha_or) {
  typedef uint32_t u32x4 __attribute__((vector_size(16)));
  std::size_t x = 0;
  for (; x + 4 <= count; x += 4) {
    u32x4 v;
    std::memcpy(&v, src + x * 4, 16);
    if (bgra) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    v |= alpha_or;
    std::memcpy(dst + x * 4, &v, 16);
  }
  for (; x < count; ++x) {
    uint32_t v;
    std::memcpy(&v, src + x * 4, 4);
    if (bgra) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    v |= alpha_or;
    std::memcpy(dst + x * 4, &v, 4);
  }
}

#ifdef KAVRIX_X86_VECTORS
__attribute__((target("avx2"))) void reorder_pixels_avx2(uint8_t* dst, const uint8_t* src,
                                                         std::size_t count, bool bgra,
                                                         uint32_t alpha_or) {
  const __m256i order = bgra ? _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12,
                                                15, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13,
                                                12, 15)
                             : _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                14, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(alpha_or));
  std::size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4 + 32));
    a = _mm256_or_si256(_mm256_shuffle_epi8(a, order), alpha);
    b = _mm256_or_si256(_mm256_shuffle_epi8(b, order), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4 + 32), b);
  }
  reorder_pixels_portable(dst + x * 4, src + x * 4, count - x, bgra, alpha_or);
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool use_avx2 = cpu_has_avx2();
#endif

void reorder_pixels(uint8_t* dst, const uint8_t* src, std::size_t count, bool bgra,
                    uint32_t alpha_or) {
  if (!bgra && !alpha_or) {
    std::memcpy(dst, src, count * 4);
    return;
  }
#ifdef KAVRIX_X86_VECTORS
  if (use_avx2) {
    reorder_pixels_avx2(dst, src, count, bgra, alpha_or);
    return;
  }
#endif
  reorder_pixels_portable(dst, src, count, bgra, alpha_or);
}

// The scanline data (per row: filter byte 0, then width * 4 bytes in the
// order red, green, blue, alpha), handed out in consecutive pieces of any
// length. Block boundaries fall anywhere, also inside a pixel.
class ScanlineReader {
 public:
  ScanlineReader(const uint8_t* pixels, int64_t stride, int32_t width, bool bgra, bool opaque)
      : row_(pixels),
        stride_(stride),
        row_bytes_(static_cast<std::size_t>(width) * 4 + 1),
        bgra_(bgra),
        alpha_or_(opaque ? 0xFF000000u : 0) {}

  void read(uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (offset_ == 0) {
        *out++ = 0;  // filter type None
        --n;
        offset_ = 1;
        continue;
      }
      std::size_t take = row_bytes_ - offset_;
      if (take > n) take = n;
      copy_pixel_bytes(out, offset_ - 1, take);
      out += take;
      n -= take;
      offset_ += take;
      if (offset_ == row_bytes_) {
        offset_ = 0;
        row_ += stride_;
      }
    }
  }

 private:
  // `count` output bytes of the current row, from byte `first` of its pixels.
  void copy_pixel_bytes(uint8_t* out, std::size_t first, std::size_t count) {
    const std::size_t lead = first % 4;
    if (lead != 0) {  // the rest of a pixel that the last piece began
      uint8_t pixel[4];
      reorder_pixels(pixel, row_ + (first - lead), 1, bgra_, alpha_or_);
      std::size_t part = 4 - lead;
      if (part > count) part = count;
      std::memcpy(out, pixel + lead, part);
      out += part;
      first += part;
      count -= part;
    }
    const std::size_t whole = count / 4;
    reorder_pixels(out, row_ + first, whole, bgra_, alpha_or_);
    const std::size_t tail = count % 4;
    if (tail != 0) {  // the start of a pixel that the next piece finishes
      uint8_t pixel[4];
      reorder_pixels(pixel, row_ + first + whole * 4, 1, bgra_, alpha_or_);
      std::memcpy(out + whole * 4, pixel, tail);
    }
  }

  const uint8_t* row_;
  int64_t stride_;
  std::size_t row_bytes_;
  bool bgra_;
  uint32_t alpha_or_;
  std::size_t offset_ = 0;  // within the current row's scanline bytes
};

// The zlib stream as IDAT chunks of at most `max_data` bytes each: the
// chunk framing and CRC around consecutive pieces of the stream.
class IdatWriter {
 public:
  IdatWriter(PngFile& file, uint64_t stream_length, uint64_t max_data)
      : file_(file), left_in_stream_(stream_length), max_data_(max_data) {}

  // `data` must stay untouched until the file is flushed.
  void put(const uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (left_in_chunk_ == 0) begin_chunk();
      std::size_t part = n;
      if (part > left_in_chunk_) part = static_cast<std::size_t>(left_in_chunk_);
      crc_ = png_crc32_update(crc_, data, part);
      file_.put(data, part);
      data += part;
      n -= part;
      left_in_chunk_ -= part;
      left_in_stream_ -= part;
      if (left_in_chunk_ == 0) file_.put_be32(crc_ ^ 0xFFFFFFFFu);
    }
  }

 private:
  void begin_chunk() {
    static const uint8_t type[4] = {'I', 'D', 'A', 'T'};
    left_in_chunk_ = left_in_stream_ < max_data_ ? left_in_stream_ : max_data_;
    file_.put_be32(static_cast<uint32_t>(left_in_chunk_));
    file_.put(type, 4);
    crc_ = png_crc32_update(0xFFFFFFFFu, type, 4);
  }

  PngFile& file_;
  uint64_t left_in_stream_;
  uint64_t max_data_;
  uint64_t left_in_chunk_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

int write_png_internal(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
                       int32_t stride, int bgra, const PngWriteOptions& options) {
  if (!path || width <= 0 || height <= 0 || !pixels) return kPngBadArgument;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;

  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kPngCannotCreate;
  PngFile file(out);

  // Signature and IHDR go out before anything is allocated, so a failed
  // allocation leaves them as the whole file.
  uint8_t ihdr[17] = {'I', 'H', 'D', 'R'};
  put_be32(ihdr + 4, static_cast<uint32_t>(width));
  put_be32(ihdr + 8, static_cast<uint32_t>(height));
  ihdr[12] = 8;  // bit depth
  ihdr[13] = 6;  // truecolour with alpha
  ihdr[14] = ihdr[15] = ihdr[16] = 0;
  file.put(png_sig, sizeof png_sig);
  put_small_chunk(file, ihdr, 13);
  if (!file.flush()) return kPngWriteFailed;

  // Scanline data: S = (width * 4 + 1) * height, refused when it overflows.
  const uint64_t row_bytes = static_cast<uint64_t>(width) * 4 + 1;
  if (row_bytes > (UINT64_MAX / 2) / static_cast<uint64_t>(height)) {
    return kPngNoScanlineMemory;
  }
  const uint64_t scan_size = row_bytes * static_cast<uint64_t>(height);
  const uint64_t blocks = (scan_size + kBlockData - 1) / kBlockData;
  const uint64_t zlib_size = 2 + scan_size + kBlockHeader * blocks + 4;

  int stage_blocks = options.stage_blocks;
  if (stage_blocks < 1) stage_blocks = 1;
  if (stage_blocks > kMaxStageBlocks) stage_blocks = kMaxStageBlocks;
  const std::size_t stage_capacity =
      static_cast<std::size_t>(stage_blocks) * (kBlockHeader + kBlockData) + kStageSlack;
  Buffer stage(static_cast<uint8_t*>(std::malloc(stage_capacity)));
  if (!stage) return kPngNoChunkMemory;

  const uint64_t max_idat = static_cast<uint64_t>(
      options.max_idat_length > 0 ? options.max_idat_length : kPngMaxChunkLength);
  IdatWriter idat(file, zlib_size, max_idat);
  ScanlineReader scanlines(pixels, src_stride, width, bgra != 0, options.opaque);

  uint8_t* const base = stage.get();
  std::size_t fill = 0;
  base[fill++] = 0x78;  // zlib header: deflate, 32 KiB window, no dictionary
  base[fill++] = 0x01;
  uint32_t adler = 1;
  uint64_t remaining = scan_size;
  while (remaining > 0) {
    const std::size_t len =
        static_cast<std::size_t>(remaining < kBlockData ? remaining : kBlockData);
    if (fill + kBlockHeader + len + 4 > stage_capacity) {
      idat.put(base, fill);
      if (!file.flush()) return kPngWriteFailed;
      fill = 0;
    }
    uint8_t* block = base + fill;
    block[0] = remaining <= kBlockData ? 1 : 0;  // BFINAL on the last block, BTYPE stored
    block[1] = static_cast<uint8_t>(len);
    block[2] = static_cast<uint8_t>(len >> 8);
    block[3] = static_cast<uint8_t>(~len);
    block[4] = static_cast<uint8_t>(~len >> 8);
    scanlines.read(block + kBlockHeader, len);
    adler = png_adler32_update(adler, block + kBlockHeader, len);
    fill += kBlockHeader + len;
    remaining -= len;
  }
  put_be32(base + fill, adler);
  fill += 4;
  idat.put(base, fill);
  if (!file.flush()) return kPngWriteFailed;
  stage.reset();

  static const uint8_t iend[4] = {'I', 'E', 'N', 'D'};
  put_small_chunk(file, iend, 0);
  return file.close() ? kPngOk : kPngWriteFailed;
}

}  // namespace kavrix
