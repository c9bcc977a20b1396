#include "still/png_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "still/deflate_rows.h"
#include "still/file_writer.h"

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

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

using PngFile = GatheredFile;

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

// Rows for the deflate path, in PNG order: RGBA, or RGB (`rgb`) for an
// opaque picture; with `prev` each byte less the same byte of the row above
// (filter Up). The byte order is a permutation, so the difference can be
// taken before the reordering.
void filter_row_portable(uint8_t* dst, const uint8_t* cur, const uint8_t* prev,
                         std::size_t count, bool bgra, bool rgb) {
  const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
  const std::size_t bpp = rgb ? 3 : 4;
  static const uint8_t zero[4] = {0, 0, 0, 0};
  for (std::size_t x = 0; x < count; ++x, dst += bpp) {
    const uint8_t* c = cur + x * 4;
    const uint8_t* p = prev ? prev + x * 4 : zero;
    dst[0] = static_cast<uint8_t>(c[r] - p[r]);
    dst[1] = static_cast<uint8_t>(c[1] - p[1]);
    dst[2] = static_cast<uint8_t>(c[b] - p[b]);
    if (!rgb) dst[3] = static_cast<uint8_t>(c[3] - p[3]);
  }
}

#ifdef KAVRIX_X86_VECTORS
// Eight pixels a step. RGB pixels are stored as two 16-byte writes of 12
// bytes each, whose last 4 bytes the next step overwrites; the steps stop
// two pixels before the row's end so that no write passes it (the next row
// may belong to another thread).
__attribute__((target("avx2"))) void filter_row_avx2(uint8_t* dst, const uint8_t* cur,
                                                     const uint8_t* prev, std::size_t count,
                                                     bool bgra, bool rgb) {
  const __m256i order =
      rgb ? (bgra ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1,
                                     0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                  : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                     2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1))
          : (bgra ? _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                     0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
                  : _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                     2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const std::size_t bpp = rgb ? 3 : 4;
  const std::size_t reach = rgb ? 10 : 8;  // pixels a step may touch
  std::size_t x = 0;
  for (; x + reach <= count; x += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + x * 4));
    if (prev) {
      v = _mm256_sub_epi8(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + x * 4)));
    }
    v = _mm256_shuffle_epi8(v, order);
    uint8_t* out = dst + x * bpp;
    if (rgb) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(v, 1));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
  }
  filter_row_portable(dst + x * bpp, cur + x * 4, prev ? prev + x * 4 : nullptr, count - x, bgra,
                      rgb);
}
#endif

void filter_row(uint8_t* dst, const uint8_t* cur, const uint8_t* prev, std::size_t count,
                bool bgra, bool rgb) {
#ifdef KAVRIX_X86_VECTORS
  if (use_avx2) {
    filter_row_avx2(dst, cur, prev, count, bgra, rgb);
    return;
  }
#endif
  filter_row_portable(dst, cur, prev, count, bgra, rgb);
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

namespace {

// The deflate path: the filtered scanlines are built in memory and
// compressed in parts at once (deflate_rows), then written as IDAT chunks;
// the IEND chunk follows.

// Scanline bytes of a deflated picture: width pixels of RGB or RGBA and the
// filter byte, times height; 0 when that overflows.
uint64_t deflated_scan_size(int32_t width, int32_t height, bool rgb) {
  const uint64_t bpp = rgb ? 3 : 4;
  const uint64_t row_bytes = static_cast<uint64_t>(width) * bpp + 1;
  if (row_bytes > (UINT64_MAX / 4) / static_cast<uint64_t>(height)) return 0;
  const uint64_t scan_size = row_bytes * static_cast<uint64_t>(height);
  return scan_size > SIZE_MAX / 2 ? 0 : scan_size;
}

// The zlib stream of the filtered scanlines; `rows_ready`, when set, is
// asked before rows are read (see compress_png).
int deflate_scanlines(int32_t width, int32_t height, const uint8_t* pixels, int64_t src_stride,
                      bool bgra, bool rgb, const PngWriteOptions& options,
                      const std::function<bool(int32_t rows)>* rows_ready, Buffer* zlib,
                      std::size_t* zlib_size) {
  const uint64_t scan_size = deflated_scan_size(width, height, rgb);
  if (scan_size == 0) return kStillNoRowMemory;
  const uint64_t row_bytes = scan_size / static_cast<uint64_t>(height);
  Buffer scan(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(scan_size))));
  if (!scan) return kStillNoRowMemory;

  DeflateRows job;
  job.data = scan.get();
  job.row_bytes = row_bytes;
  job.height = height;
  job.fill = [&](int32_t first, int32_t end) {
    // Row `first` is filtered against the one above it, which comes earlier.
    if (rows_ready && !(*rows_ready)(end)) {
      // Abandoned: the stream is thrown away, but compresses known bytes.
      std::memset(scan.get() + static_cast<uint64_t>(first) * row_bytes, 0,
                  static_cast<std::size_t>(static_cast<uint64_t>(end - first) * row_bytes));
      return;
    }
    for (int32_t y = first; y < end; ++y) {
      uint8_t* row = scan.get() + static_cast<uint64_t>(y) * row_bytes;
      const uint8_t* cur = pixels + y * src_stride;
      row[0] = y == 0 ? 0 : 2;  // filter None, then Up
      filter_row(row + 1, cur, y == 0 ? nullptr : cur - src_stride,
                 static_cast<std::size_t>(width), bgra, rgb);
    }
  };
  job.level = options.level;
  job.parts = options.deflate_parts > 0 ? options.deflate_parts : deflate_parts_for(scan_size);
  zlib->reset(deflate_rows(job, zlib_size));
  return *zlib ? kStillOk : kStillNoDataMemory;
}

// The IDAT chunks of a zlib stream, IEND, and the file's close.
int write_idat_and_end(PngFile& file, const uint8_t* zlib, std::size_t zlib_size,
                       const PngWriteOptions& options) {
  const uint64_t max_idat = static_cast<uint64_t>(
      options.max_idat_length > 0 ? options.max_idat_length : kPngMaxChunkLength);
  IdatWriter idat(file, zlib_size, max_idat);
  idat.put(zlib, zlib_size);
  if (!file.flush()) return kStillWriteFailed;

  static const uint8_t iend[4] = {'I', 'E', 'N', 'D'};
  put_small_chunk(file, iend, 0);
  return file.close() ? kStillOk : kStillWriteFailed;
}

int write_deflated(PngFile& file, int32_t width, int32_t height, const uint8_t* pixels,
                   int64_t src_stride, bool bgra, bool rgb, const PngWriteOptions& options) {
  Buffer zlib;
  std::size_t zlib_size = 0;
  const int rc = deflate_scanlines(width, height, pixels, src_stride, bgra, rgb, options, nullptr,
                                   &zlib, &zlib_size);
  if (rc != kStillOk) return rc;
  return write_idat_and_end(file, zlib.get(), zlib_size, options);
}

// Signature and IHDR, flushed: the file holds on to the bytes it is given
// until it writes them.
bool put_header(PngFile& file, int32_t width, int32_t height, bool rgb) {
  uint8_t ihdr[17] = {'I', 'H', 'D', 'R'};
  put_be32(ihdr + 4, static_cast<uint32_t>(width));
  put_be32(ihdr + 8, static_cast<uint32_t>(height));
  ihdr[12] = 8;            // bit depth
  ihdr[13] = rgb ? 2 : 6;  // truecolour, with alpha unless opaque and compressed
  ihdr[14] = ihdr[15] = ihdr[16] = 0;
  file.put(png_sig, sizeof png_sig);
  put_small_chunk(file, ihdr, 13);
  return file.flush();
}

bool deflates(const PngWriteOptions& options) {
  return options.level >= 1 && options.level <= kPngMaxLevel;
}

}  // namespace

int png_deflate_parts(int32_t width, int32_t height, const PngWriteOptions& options) {
  if (width <= 0 || height <= 0 || !deflates(options)) return 1;
  if (options.deflate_parts > 0) return options.deflate_parts;
  const uint64_t scan_size = deflated_scan_size(width, height, options.opaque);
  return scan_size == 0 ? 1 : deflate_parts_for(scan_size);
}

int compress_png(int32_t width, int32_t height, const uint8_t* pixels, int32_t stride, int bgra,
                 const PngWriteOptions& options, const std::function<bool(int32_t rows)>& rows_ready,
                 PngImageData* out) {
  *out = PngImageData{};
  if (width <= 0 || height <= 0 || !pixels || !deflates(options)) return kStillBadArgument;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;
  Buffer zlib;
  std::size_t zlib_size = 0;
  const int rc = deflate_scanlines(width, height, pixels, src_stride, bgra != 0, options.opaque,
                                   options, rows_ready ? &rows_ready : nullptr, &zlib, &zlib_size);
  if (rc != kStillOk) return rc;
  out->width = width;
  out->height = height;
  out->rgb = options.opaque;
  out->zlib.reset(zlib.release());
  out->size = zlib_size;
  return kStillOk;
}

int write_png_image_data(const char* path, const PngImageData& data,
                         const PngWriteOptions& options) {
  if (!path || !data.zlib || data.width <= 0 || data.height <= 0) return kStillBadArgument;
  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kStillCannotCreate;
  PngFile file(out);
  if (!put_header(file, data.width, data.height, data.rgb)) return kStillWriteFailed;
  return write_idat_and_end(file, data.zlib.get(), data.size, options);
}

int write_png_internal(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
                       int32_t stride, int bgra, const PngWriteOptions& options) {
  if (!path || width <= 0 || height <= 0 || !pixels) return kStillBadArgument;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;
  const bool deflate = deflates(options);
  // A compressed opaque picture leaves its alpha out (colour type 2).
  const bool rgb = deflate && options.opaque;

  const OutputFile out = open_for_writing(path);
  if (out.fd < 0) return kStillCannotCreate;
  PngFile file(out);

  // Signature and IHDR go out before anything is allocated; a failed
  // allocation leaves the old file at the name as it was.
  if (!put_header(file, width, height, rgb)) return kStillWriteFailed;

  if (deflate) return write_deflated(file, width, height, pixels, src_stride, bgra != 0, rgb, options);

  // Scanline data: S = (width * 4 + 1) * height, refused when it overflows.
  const uint64_t row_bytes = static_cast<uint64_t>(width) * 4 + 1;
  if (row_bytes > (UINT64_MAX / 2) / static_cast<uint64_t>(height)) {
    return kStillNoRowMemory;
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
  if (!stage) return kStillNoDataMemory;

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
      if (!file.flush()) return kStillWriteFailed;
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
  if (!file.flush()) return kStillWriteFailed;
  stage.reset();

  static const uint8_t iend[4] = {'I', 'E', 'N', 'D'};
  put_small_chunk(file, iend, 0);
  return file.close() ? kStillOk : kStillWriteFailed;
}

}  // namespace kavrix
