#include "still/deflate_rows.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "still/png_checksums.h"

namespace kavrix {

namespace {

constexpr uint64_t kBytesPerPart = 512 * 1024;
constexpr int kMaxParts = 8;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// One part: its rows, compressed; for every part but the last, where its
// final block begins and where it ends.
struct Part {
  const DeflateRows* job;
  int32_t first, end;
  std::unique_ptr<uint8_t, FreeDeleter> out;
  std::size_t out_size = 0;
  uint32_t adler = 1;
  uint64_t last_header_bit = 0, end_bit = 0;
  bool last = false;
  bool ok = false;
};

void run_part(Part* p) {
  const DeflateRows& job = *p->job;
  job.fill(p->first, p->end);
  const uint8_t* in = job.data + static_cast<uint64_t>(p->first) * job.row_bytes;
  const std::size_t n = static_cast<std::size_t>(static_cast<uint64_t>(p->end - p->first) *
                                                 job.row_bytes);
  p->adler = png_adler32_update(1, in, n);
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(job.level));
  if (!c) return;
  const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), n);
  p->out.reset(static_cast<uint8_t*>(std::malloc(bound)));
  if (!p->out) return;
  p->out_size = libdeflate_deflate_compress(c.get(), in, n, p->out.get(), bound);
  if (p->out_size == 0) return;
  if (!p->last &&
      !locate_final_block(p->out.get(), p->out_size, &p->last_header_bit, &p->end_bit)) {
    return;
  }
  p->ok = true;
}

void* part_thread(void* arg) {
  run_part(static_cast<Part*>(arg));
  return nullptr;
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The zlib header for deflate with a 32 KiB window and the level's hint.
void zlib_header(int level, uint8_t out[2]) {
  const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = flevel << 6;
  const unsigned rest = (0x78u * 256u + flg) % 31u;
  if (rest != 0) flg += 31u - rest;
  out[0] = 0x78;
  out[1] = static_cast<uint8_t>(flg);
}

}  // namespace

int deflate_parts_for(uint64_t bytes) {
  const uint64_t wanted = std::max<uint64_t>(1, bytes / kBytesPerPart);
  return static_cast<int>(std::min<uint64_t>(
      wanted, static_cast<uint64_t>(std::min(kMaxParts, usable_processors()))));
}

bool locate_final_block(const uint8_t* data, std::size_t n, uint64_t* last_header_bit,
                        uint64_t* end_bit) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return false;
  uint8_t scratch[32 * 1024];  // the output is not needed; inflate keeps its window
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  uint64_t header = 0;  // the first block begins at bit 0
  bool found = false;
  for (;;) {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK) break;  // no complete stream (the end is found before Z_STREAM_END)
    if (!(z.data_type & 128)) continue;  // within a block: the output was full
    // At a block boundary, `bit` bits in: before the next block's header, or
    // (64 set) right after the final block, before inflate drops the padding.
    const uint64_t bit = static_cast<uint64_t>(n - z.avail_in) * 8 - (z.data_type & 7);
    if (z.data_type & 64) {
      *end_bit = bit;
      found = true;
      break;
    }
    header = bit;
  }
  inflateEnd(&z);
  *last_header_bit = header;
  return found;
}

uint8_t* deflate_rows(const DeflateRows& job, std::size_t* length) {
  const int count = std::max(1, std::min(job.parts, job.height));
  std::vector<Part> parts(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Part& p = parts[static_cast<std::size_t>(i)];
    p.job = &job;
    p.first = static_cast<int32_t>(static_cast<int64_t>(job.height) * i / count);
    p.end = static_cast<int32_t>(static_cast<int64_t>(job.height) * (i + 1) / count);
    p.last = i == count - 1;
  }

  // Parts after the first run on threads of their own, with every signal
  // blocked so that none of the host's is delivered there; a part whose
  // thread cannot start runs here afterwards.
  std::vector<pthread_t> threads(parts.size());
  std::vector<bool> started(parts.size(), false);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    started[i] = pthread_create(&threads[i], nullptr, part_thread, &parts[i]) == 0;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  run_part(&parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (started[i]) {
      pthread_join(threads[i], nullptr);
    } else {
      run_part(&parts[i]);
    }
  }

  // Header, the parts with 5 bytes of empty stored block and at most one
  // byte of padding between them, Adler-32.
  std::size_t total = 2 + 4;
  for (const Part& p : parts) {
    if (!p.ok) return nullptr;
    total += p.out_size + 6;
  }
  uint8_t* out = static_cast<uint8_t*>(std::malloc(total));
  if (!out) return nullptr;
  zlib_header(job.level, out);
  std::size_t at = 2;
  uint32_t adler = 1;
  for (const Part& p : parts) {
    const uint64_t rows = static_cast<uint64_t>(p.end - p.first) * job.row_bytes;
    adler = static_cast<uint32_t>(adler32_combine(adler, p.adler, static_cast<z_off_t>(rows)));
    if (p.last) {
      std::memcpy(out + at, p.out.get(), p.out_size);
      at += p.out_size;
      continue;
    }
    const std::size_t bytes = static_cast<std::size_t>((p.end_bit + 7) / 8);
    uint8_t* piece = out + at;
    std::memcpy(piece, p.out.get(), bytes);
    piece[p.last_header_bit / 8] &= static_cast<uint8_t>(~(1u << (p.last_header_bit % 8)));
    const unsigned used = static_cast<unsigned>(p.end_bit % 8);  // bits of the last byte
    if (used != 0) piece[bytes - 1] &= static_cast<uint8_t>((1u << used) - 1);
    at += bytes;
    // A stored block's header is 3 bits (not final, type 0), then padding to
    // the byte: in the last byte's free bits when 3 fit, else in one more.
    if (used == 0 || used > 5) out[at++] = 0;
    static const uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out + at, empty_stored, 4);
    at += 4;
  }
  out[at++] = static_cast<uint8_t>(adler >> 24);
  out[at++] = static_cast<uint8_t>(adler >> 16);
  out[at++] = static_cast<uint8_t>(adler >> 8);
  out[at++] = static_cast<uint8_t>(adler);
  *length = at;
  return out;
}

}  // namespace kavrix
