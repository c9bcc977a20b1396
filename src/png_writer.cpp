#include "png_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kavrix {

namespace {

const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// crc32_tab is PNG's own CRC table (ISO 3309); the seven further tables let
// the CRC take eight bytes per step with the same result.
uint32_t crc32_tab[8][256];
std::atomic<int> crc_inited{0};
std::atomic<int> crc_fills{0};
std::once_flag crc_once;

void fill_crc_table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t t = n;
    for (int k = 0; k < 8; ++k) t = (t & 1) ? 0xEDB88320u ^ (t >> 1) : t >> 1;
    crc32_tab[0][n] = t;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) {
      uint32_t prev = crc32_tab[k - 1][n];
      crc32_tab[k][n] = crc32_tab[0][prev & 0xFF] ^ (prev >> 8);
    }
  }
  crc_fills.fetch_add(1, std::memory_order_relaxed);
  crc_inited.store(1, std::memory_order_release);
}

void ensure_crc_table() {
  if (crc_inited.load(std::memory_order_acquire)) return;
  std::call_once(crc_once, fill_crc_table);
}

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

// A file whose writes all have to succeed; the first failure sticks.
class PngFile {
 public:
  explicit PngFile(std::FILE* f) : f_(f) {}
  ~PngFile() {
    if (f_) std::fclose(f_);
  }
  bool put(const void* data, std::size_t n) {
    if (ok_ && std::fwrite(data, 1, n, f_) != n) ok_ = false;
    return ok_;
  }
  bool put_be32(uint32_t v) {
    uint8_t b[4];
    kavrix::put_be32(b, v);
    return put(b, 4);
  }
  // Length, then type and data (which the CRC covers), then the CRC.
  bool put_chunk(const uint8_t* type_and_data, std::size_t data_length) {
    put_be32(static_cast<uint32_t>(data_length));
    put(type_and_data, data_length + 4);
    return put_be32(png_crc32(type_and_data, data_length + 4));
  }
  bool ok() const { return ok_; }
  // Flushes and closes; false when anything failed on the way.
  bool close() {
    std::FILE* f = f_;
    f_ = nullptr;
    bool closed = std::fclose(f) == 0;
    return ok_ && closed;
  }

 private:
  std::FILE* f_;
  bool ok_ = true;
};

// fopen(path, "wb"), except that a FIFO is refused instead of waited on (the
// non-blocking open fails at once when no reader is there, and fstat
// catches one that is).
std::FILE* open_for_writing(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

// BGRA to RGBA swaps bytes 0 and 2 of each little-endian 32-bit pixel.
inline uint32_t reorder_pixel(uint32_t v, bool bgra, uint32_t alpha_or) {
  if (bgra) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  return v | alpha_or;
}

// One image row as filter byte 0 plus RGBA pixels. Four pixels at a time in
// a vector register, the rest one by one.
void copy_row(uint8_t* out, const uint8_t* src, int32_t width, bool bgra, bool opaque) {
  *out++ = 0;
  const std::size_t n = static_cast<std::size_t>(width);
  if (!bgra && !opaque) {
    std::memcpy(out, src, n * 4);
    return;
  }
  typedef uint32_t u32x4 __attribute__((vector_size(16)));
  const uint32_t alpha_or = opaque ? 0xFF000000u : 0;
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    u32x4 v;
    std::memcpy(&v, src + x * 4, 16);
    if (bgra) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    v |= alpha_or;
    std::memcpy(out + x * 4, &v, 16);
  }
  for (; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, src + x * 4, 4);
    v = reorder_pixel(v, bgra, alpha_or);
    std::memcpy(out + x * 4, &v, 4);
  }
}

}  // namespace

int png_crc_table_fills() { return crc_fills.load(std::memory_order_relaxed); }

uint32_t png_crc32_update(uint32_t crc, const uint8_t* p, std::size_t n) {
  ensure_crc_table();
  const auto& t = crc32_tab;
  while (n >= 8) {
    uint32_t lo = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24) ^ crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t png_crc32(const uint8_t* data, std::size_t length) {
  return png_crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

uint32_t png_adler32(const uint8_t* p, std::size_t n) {
  // Reducing once per 5552 bytes gives the same sums as reducing after every
  // byte: that is the most that cannot overflow 32 bits. Eight bytes at a
  // time, b gains 8 * a plus the bytes weighted 8 down to 1, which keeps the
  // dependency chain short.
  constexpr uint32_t kBase = 65521;
  constexpr std::size_t kMaxRun = 5552;  // a multiple of 8
  uint32_t a = 1, b = 0;
  while (n > 0) {
    std::size_t run = n < kMaxRun ? n : kMaxRun;
    n -= run;
    for (; run >= 8; run -= 8, p += 8) {
      b += 8 * a + 8u * p[0] + 7u * p[1] + 6u * p[2] + 5u * p[3] + 4u * p[4] + 3u * p[5] +
           2u * p[6] + p[7];
      a += uint32_t(p[0]) + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
    }
    for (; run > 0; --run) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

int write_png_internal(const char* path, int32_t width, int32_t height, const uint8_t* pixels,
                       int32_t stride, int bgra, const PngWriteOptions& options) {
  if (!path || width <= 0 || height <= 0 || !pixels) return kPngBadArgument;
  const int64_t src_stride = stride > 0 ? stride : static_cast<int64_t>(width) * 4;

  std::FILE* f = open_for_writing(path);
  if (!f) return kPngCannotCreate;
  PngFile file(f);

  if (!file.put(png_sig, sizeof png_sig)) return kPngWriteFailed;

  uint8_t ihdr[17] = {'I', 'H', 'D', 'R'};
  put_be32(ihdr + 4, static_cast<uint32_t>(width));
  put_be32(ihdr + 8, static_cast<uint32_t>(height));
  ihdr[12] = 8;  // bit depth
  ihdr[13] = 6;  // truecolour with alpha
  ihdr[14] = ihdr[15] = ihdr[16] = 0;
  if (!file.put_chunk(ihdr, 13)) return kPngWriteFailed;

  // Scanline data: S = (width * 4 + 1) * height, refused when it overflows.
  const uint64_t row_bytes = static_cast<uint64_t>(width) * 4 + 1;
  if (row_bytes > SIZE_MAX / static_cast<uint64_t>(height)) return kPngNoScanlineMemory;
  const std::size_t scan_size = static_cast<std::size_t>(row_bytes * static_cast<uint64_t>(height));
  Buffer scan(static_cast<uint8_t*>(std::malloc(scan_size)));
  if (!scan) return kPngNoScanlineMemory;

  for (int32_t r = 0; r < height; ++r) {
    copy_row(scan.get() + r * row_bytes, pixels + r * src_stride, width, bgra != 0,
             options.opaque);
  }
  const uint32_t adler = png_adler32(scan.get(), scan_size);

  // Chunk buffer: "IDAT", zlib header, B stored blocks of 5 + up to 65535
  // bytes each, Adler-32.
  constexpr std::size_t kBlock = 65535;
  const std::size_t blocks = (scan_size + kBlock - 1) / kBlock;
  const std::size_t zlib_size = 2 + scan_size + 5 * blocks + 4;
  Buffer chunk(static_cast<uint8_t*>(std::malloc(zlib_size + 4)));
  if (!chunk) return kPngNoChunkMemory;

  uint8_t* out = chunk.get();
  std::memcpy(out, "IDAT", 4);
  out += 4;
  *out++ = 0x78;
  *out++ = 0x01;
  const uint8_t* in = scan.get();
  std::size_t remaining = scan_size;
  while (remaining > 0) {
    const std::size_t len = remaining < kBlock ? remaining : kBlock;
    out[0] = remaining <= kBlock ? 1 : 0;
    out[1] = static_cast<uint8_t>(len);
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(~len);
    out[4] = static_cast<uint8_t>(~len >> 8);
    std::memcpy(out + 5, in, len);
    out += 5 + len;
    in += len;
    remaining -= len;
  }
  put_be32(out, adler);
  scan.reset();

  const std::size_t max_idat = static_cast<std::size_t>(
      options.max_idat_length > 0 ? options.max_idat_length : kPngMaxChunkLength);
  if (zlib_size <= max_idat) {
    file.put_chunk(chunk.get(), zlib_size);
  } else {
    // The zlib stream continues across consecutive IDAT chunks.
    const uint8_t* data = chunk.get() + 4;
    for (std::size_t done = 0; done < zlib_size && file.ok();) {
      const std::size_t len = zlib_size - done < max_idat ? zlib_size - done : max_idat;
      file.put_be32(static_cast<uint32_t>(len));
      file.put("IDAT", 4);
      file.put(data + done, len);
      uint32_t crc = png_crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>("IDAT"), 4);
      crc = png_crc32_update(crc, data + done, len) ^ 0xFFFFFFFFu;
      file.put_be32(crc);
      done += len;
    }
  }
  chunk.reset();

  const uint8_t iend[4] = {'I', 'E', 'N', 'D'};
  file.put_chunk(iend, 0);
  return file.close() ? kPngOk : kPngWriteFailed;
}

}  // namespace kavrix
