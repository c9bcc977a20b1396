/*
 * Checks the PNG writer by its results: exact bytes, decoded pixels, return codes, memory use and
 * the fate of a file already at the name. A typical test makes pixels with pixels_of, writes into
 * its own TempDir, then reads the file back raw, as a chunk list or through decode_png. Expected
 * bytes come from sizes worked out by hand or from reference_png, which builds the same file by a
 * separate, simpler route. Two memory tests write from a forked child with a capped address space,
 * and the parent judges the exit status and the file left behind.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavrix.h"
#include "png_decode.h"
#include "still/png_writer.h"
#include "temp_dir.h"

using kavrix_test::decode_png;
using kavrix_test::list_png_chunks;
using kavrix_test::read_file;
using kavrix_test::TempDir;

namespace {

// Reads a big-endian number, the byte order of PNG's own fields. Bytes at to at + 3 must exist.
// The casts come before the shifts because a plain byte promotes to signed int, where a top byte
// of 0x80 or more would not fit after a shift by 24.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// The same size and seed give the same bytes on each run, so a failure can be repeated and a
// reference built from the same pixels.
std::vector<uint8_t> pixels_of(int w, int h, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  uint32_t s = seed;
  for (auto& b : px) {
    s = s * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps.
    b = static_cast<uint8_t>(s >> 16);
  }
  return px;
}

// The stored blocks of the single IDAT chunk of a written file.
struct Block {
  // 1 marks the last stored block and 0 an earlier one; the block type bits are zero in both.
  uint8_t header;
  // nlen is the one's complement of len, so the two always add up to 0xFFFF in a valid block.
  uint16_t len, nlen;
};

// Hops from block header to block header without looking at the data. This needs the whole zlib
// stream in one IDAT chunk, since a chunk boundary would put a CRC and a new chunk header in the
// way, and it needs a final block, which is what ends the loop.
std::vector<Block> stored_blocks(const std::vector<uint8_t>& file) {
  std::vector<Block> blocks;
  // 33 is the 8-byte signature plus the 25-byte IHDR chunk, so the first block header sits at
  // offset 43.
  size_t at = 33 + 8 + 2;  // IDAT length and type, zlib header
  for (;;) {
    // Deflate stores these two lengths low byte first, unlike the big-endian chunk lengths around
    // them.
    Block b{file[at], uint16_t(file[at + 1] | file[at + 2] << 8),
            uint16_t(file[at + 3] | file[at + 4] << 8)};
    blocks.push_back(b);
    // 5 is the header byte plus two 2-byte lengths. After a full first block at 43 the next header
    // is at 43 + 5 + 65535 = 65583.
    at += 5 + b.len;
    if (b.header == 1) break;
  }
  return blocks;
}

}  // namespace

TEST(PngWriterBytes, OnePixelFileIsExactly73Bytes) {
  TempDir dir;
  const uint8_t px[4] = {0x10, 0x20, 0x30, 0x40};
  ASSERT_EQ(write_png_bgra(dir.file("a.png").c_str(), 1, 1, px, 0), 0);
  // 73 bytes are 8 of signature, 25 of IHDR, 28 of IDAT and 12 of IEND. The IDAT data is 16 bytes:
  // 2 of zlib header, 5 of block header, 5 of scanline and 4 of Adler sum. The scanline 00 30 20
  // 10 40 shows the BGRA input turned to RGBA. Its Adler halves are 1 + 0x30 + 0x20 + 0x10 + 0x40
  // = 0xA1 and 1 + 49 + 81 + 97 + 161 = 0x185.
  const std::vector<uint8_t> expected = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F,
      0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x05,
      0x00, 0xFA, 0xFF, 0x00, 0x30, 0x20, 0x10, 0x40, 0x01, 0x85, 0x00, 0xA1, 0xFA, 0x72, 0x7A,
      0x06, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(read_file(dir.file("a.png")), expected);

  ASSERT_EQ(write_png_rgba(dir.file("b.png").c_str(), 1, 1, px, 0), 0);
  const std::vector<uint8_t> b = read_file(dir.file("b.png"));
  ASSERT_EQ(b.size(), 73u);
  // Offset 48 is where the scanline starts: 33 + 8 for the chunk header, 2 for zlib and 5 for the
  // block header. The filter byte comes first, then the pixel in its input order.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 48, b.begin() + 53),
            (std::vector<uint8_t>{0x00, 0x10, 0x20, 0x30, 0x40}));
}

TEST(PngWriterBytes, StoredBlockLayouts) {
  struct Case {
    int w, h;
    std::vector<Block> blocks;
  };
  // The sizes sit on block limits. 64x255 gives 257 * 255 = 65535 bytes, exactly one full block
  // with no empty one after it, and 64x510 gives exactly two. 16384x1 gives 65537, which leaves 2
  // bytes over, and 200x100 gives 80100, which leaves 14565 = 0x38E5.
  const Case cases[] = {
      {64, 255, {{1, 0xFFFF, 0x0000}}},
      {64, 510, {{0, 0xFFFF, 0x0000}, {1, 0xFFFF, 0x0000}}},
      {16384, 1, {{0, 0xFFFF, 0x0000}, {1, 0x0002, 0xFFFD}}},
      {200, 100, {{0, 0xFFFF, 0x0000}, {1, 0x38E5, 0xC71A}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto px = pixels_of(c.w, c.h);
    const std::string path = dir.file("blocks.png");
    ASSERT_EQ(write_png_rgba(path.c_str(), c.w, c.h, px.data(), 0), 0);
    const auto file = read_file(path);
    const size_t scan = (size_t(c.w) * 4 + 1) * c.h;
    // The fixed 63 bytes are 8 of signature, 25 of IHDR, 12 of IDAT framing, 6 of zlib header and
    // Adler sum, and 12 of IEND.
    EXPECT_EQ(file.size(), scan + 5 * c.blocks.size() + 63);
    EXPECT_EQ(be32(file, 33), scan + 5 * c.blocks.size() + 6);  // IDAT length
    const auto blocks = stored_blocks(file);
    ASSERT_EQ(blocks.size(), c.blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].header, c.blocks[i].header) << "block " << i;
      EXPECT_EQ(blocks[i].len, c.blocks[i].len) << "block " << i;
      EXPECT_EQ(blocks[i].nlen, c.blocks[i].nlen) << "block " << i;
    }
    const auto decoded = decode_png(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.rgba, px);
  }
}

TEST(PngWriterBytes, FullHdSizeDoesNotDependOnPixels) {
  TempDir dir;
  const size_t scan = (1920 * 4 + 1) * 1080;
  for (uint32_t seed : {1u, 2u}) {
    auto px = pixels_of(1920, 1080, seed);
    const std::string path = dir.file("hd.png");
    ASSERT_EQ(write_png_bgra(path.c_str(), 1920, 1080, px.data(), 0), 0);
    // 7681 * 1080 = 8295480 scanline bytes need 127 blocks, and 127 * 5 + 63 = 698. Stored blocks
    // do not compress, so two different seeds must give the same size.
    EXPECT_EQ(read_file(path).size(), scan + 698);
    auto chunks = list_png_chunks(path);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
  }
}

TEST(PngWriterPixels, DecodeToTheInputInBothOrders) {
  TempDir dir;
  struct Case {
    int w, h, stride;  // stride as passed
  };
  const Case cases[] = {{1, 1, 0}, {3, 5, 0}, {7, 3, -4}, {5, 4, 5 * 4 + 12}, {300, 200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " +
                 std::to_string(c.stride));
    // A stride of zero or less stands for tightly packed rows, which the -4 case relies on.
    const int row = c.stride > 0 ? c.stride : c.w * 4;
    auto src = pixels_of(row / 4 + 1, c.h, c.w);  // room for the padded rows
    std::vector<uint8_t> rgba, bgra_as_rgba;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        // The expected pixels are gathered by stepping with the stride, so padding bytes that
        // leaked into the picture would show up as a mismatch.
        const uint8_t* p = &src[size_t(y) * row + x * 4];
        rgba.insert(rgba.end(), {p[0], p[1], p[2], p[3]});
        bgra_as_rgba.insert(bgra_as_rgba.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    ASSERT_EQ(write_png_rgba(dir.file("r.png").c_str(), c.w, c.h, src.data(), c.stride), 0);
    ASSERT_EQ(write_png_bgra(dir.file("b.png").c_str(), c.w, c.h, src.data(), c.stride), 0);
    auto r = decode_png(dir.file("r.png"));
    auto b = decode_png(dir.file("b.png"));
    ASSERT_TRUE(r.ok && b.ok) << r.error << b.error;
    EXPECT_EQ(r.rgba, rgba);  // alpha kept exactly, also 0
    EXPECT_EQ(b.rgba, bgra_as_rgba);
  }
}

TEST(PngWriterPixels, SmallPositiveStrideOverlapsRows) {
  TempDir dir;
  // Rows are 8 bytes long but start 4 apart, at 0, 4 and 8, so the third ends exactly at byte 16,
  // the end of the array.
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(write_png_rgba(dir.file("o.png").c_str(), 2, 3, src, 4), 0);
  auto d = decode_png(dir.file("o.png"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rgba, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 9, 10, 11, 12, 9,
                                          10, 11, 12, 13, 14, 15, 16}));
}

TEST(PngWriterPixels, OpaqueOptionSetsAlphaOnly) {
  TempDir dir;
  // Alphas of 0x00 and 0x7F must both become 0xFF while the colours keep their values, so a writer
  // that blended or scaled by alpha would fail here.
  const uint8_t px[8] = {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x7F};
  kavrix::PngWriteOptions opts;
  opts.opaque = true;
  ASSERT_EQ(kavrix::write_png_internal(dir.file("o.png").c_str(), 2, 1, px, 0, 1, opts), 0);
  auto d = decode_png(dir.file("o.png"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rgba, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}));
}

TEST(PngWriterSplit, LongStreamsSpreadOverSeveralIdatChunks) {
  TempDir dir;
  struct Case {
    int w, h;
    int64_t max_idat;
    size_t idat_chunks;
  };
  // The chunk count is the zlib stream length divided by the limit, rounded up. 300x300 gives
  // 360300 scanline bytes in 6 blocks, so 360300 + 30 + 6 = 360336 bytes, and that takes 6 chunks
  // of up to 65536. 1x1 gives 5 + 5 + 6 = 16.
  const Case cases[] = {
      {10, 10, 1000, 1},    // 410 + 5 + 6 bytes fit one chunk
      {100, 100, 1000, 41},  // 40100 + 5 + 6 = 40111 bytes
      {300, 300, 65536, 6},
      {1, 1, 1, 16},         // one byte per chunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto px = pixels_of(c.w, c.h, 7);
    kavrix::PngWriteOptions opts;
    opts.max_idat_length = c.max_idat;
    const std::string path = dir.file("split.png");
    ASSERT_EQ(kavrix::write_png_internal(path.c_str(), c.w, c.h, px.data(), 0, 0, opts), 0);
    auto chunks = list_png_chunks(path);
    size_t idats = 0;
    for (const auto& ch : chunks) {
      if (ch.type == "IDAT") {
        ++idats;
        // The limit applies to the data of a chunk; its length, type and CRC fields come on top.
        EXPECT_LE(ch.length, static_cast<uint64_t>(c.max_idat));
      }
    }
    EXPECT_EQ(idats, c.idat_chunks);
    EXPECT_EQ(chunks.back().type, "IEND");
    auto d = decode_png(path);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rgba, px);
  }
}

TEST(PngWriterErrors, ArgumentsAndCreation) {
  TempDir dir;
  const uint8_t px[4] = {1, 2, 3, 4};
  const std::string path = dir.file("x.png");
  struct Case {
    const char* path;
    int w, h;
    const uint8_t* px;
    int rc;
  };
  const std::string missing_dir = dir.file("no/such/dir/x.png");
  // Bad arguments give -1 and a name that cannot be opened for writing gives -2. The empty string
  // belongs to the second kind: only a null path counts as a bad argument.
  const Case cases[] = {
      {nullptr, 1, 1, px, -1},         {path.c_str(), 0, 1, px, -1},
      {path.c_str(), 1, 0, px, -1},    {path.c_str(), -1, 1, px, -1},
      {path.c_str(), 1, -5, px, -1},   {path.c_str(), 1, 1, nullptr, -1},
      {"", 1, 1, px, -2},              {missing_dir.c_str(), 1, 1, px, -2},
      {dir.path().c_str(), 1, 1, px, -2},  // a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(write_png_rgba(c.path, c.w, c.h, c.px, 0), c.rc);
    EXPECT_EQ(write_png_bgra(c.path, c.w, c.h, c.px, 0), c.rc);
  }
  EXPECT_TRUE(read_file(path).empty()) << "no file for an invalid argument";
  // An empty read could also come from an empty file, so the name itself must be absent too.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(PngWriterErrors, FullDeviceIsAFailure) {
  // Every write and the final flush are checked, for small images (caught
  // at fclose) and large ones (caught in a write).
  for (int side : {1, 64, 1000}) {
    auto px = pixels_of(side, side);
    // On Linux, writes to /dev/full fail with "no space left", so -3 is the code for a failed
    // write or flush.
    EXPECT_EQ(write_png_rgba("/dev/full", side, side, px.data(), 0), -3) << side;
    EXPECT_EQ(write_png_bgra("/dev/full", side, side, px.data(), 0), -3) << side;
  }
}

TEST(PngWriterErrors, ScanlineBufferTooLargeLeavesTheOldFile) {
  // (2^31 - 1) * 4 + 1 bytes per row times 2^31 - 1 rows cannot be allocated;
  // the pixels are never read. No file is made where there was none, and an
  // old file stays as it was, with nothing else left in the folder.
  TempDir dir;
  const uint8_t px[4] = {};
  const std::string fresh = dir.file("huge.png");
  // The scanline total is 2^64 - 7 * 2^31 + 3. It still fits an unsigned 64-bit number, but not a
  // signed one, and adding 5 bytes per block would wrap it round to a small value. The size check
  // has to refuse it before such a sum is trusted.
  EXPECT_EQ(write_png_rgba(fresh.c_str(), 0x7FFFFFFF, 0x7FFFFFFF, px, 0), -4);
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
  const std::string old = dir.file("old.png");
  const std::vector<uint8_t> before(1000, 0xAB);
  {
    FILE* f = fopen(old.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(before.data(), 1, before.size(), f);
    fclose(f);
  }
  EXPECT_EQ(write_png_bgra(old.c_str(), 0x7FFFFFFF, 0x7FFFFFFF, px, 0), -4);
  EXPECT_EQ(read_file(old), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"old.png"});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros.
#define KAVRIX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Clang answers through __has_feature. The question is nested because a preprocessor without
// __has_feature could not parse the call, even behind a defined() test on the same line.
#define KAVRIX_UNDER_SANITIZER 1
#endif
#endif

// Runs `body` in a child whose address space may grow by `headroom` bytes
// beyond what it uses now; gives the child's exit status.
template <typename Body>
int in_address_space_limit(size_t headroom, Body body) {
  // The limit cannot be tried in the test process itself, as it would also bind the tests that
  // follow. The child starts with a copy of the parent's memory, so body can use the parent's
  // variables, but only its exit status and the files it writes come back.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    // The first field of statm is the total program size in pages. Codes 100 and 101 mark a failed
    // setup, apart from the small codes that body returns.
    if (!statm || fscanf(statm, "%lu", &pages) != 1) _exit(100);
    fclose(statm);
    malloc_trim(0);  // what the heap gave back cannot serve the call under test
    // The size was read before the trim, so address space the trim hands back adds to the
    // headroom.
    const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + headroom;
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(101);
    // _exit skips exit handlers and stdio flushing, so the child does not repeat test output
    // buffered by the parent. Only the low 8 bits of the status survive, which is why callers
    // negate the writer's codes: -5 travels as 5.
    _exit(body());
  }
  int status = 0;
  // A child ended by a signal also gives -1, which no caller expects as a result.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PngWriterMemory, LargeImageNeedsNoCopyOfItsPixels) {
#ifdef KAVRIX_UNDER_SANITIZER
  GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
  // About 256 MiB of scanline data from a tiny source (stride 1 makes the
  // rows overlap), written in an address space with room for 32 MiB more.
  TempDir dir;
  const std::string path = dir.file("large.png");
  const int w = 65536, h = 1024;
  // Row y starts at byte y, so the last of the 1024 rows ends at 1023 + 262144, one byte inside
  // the buffer.
  std::vector<uint8_t> src(size_t(w) * 4 + h);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes, so data shifted by that much
  // would not pass unnoticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  const int status = in_address_space_limit(32ul << 20, [&] {
    return -write_png_rgba(path.c_str(), w, h, src.data(), 1);
  });
  EXPECT_EQ(status, 0) << "write_png_rgba gave -" << status;
  const uint64_t scan = (uint64_t(w) * 4 + 1) * h;
  // Rounds up: 262145 * 1024 = 268436480 bytes fill 4096 blocks and leave 5120 bytes for one more.
  const uint64_t blocks = (scan + 65534) / 65535;
  auto chunks = list_png_chunks(path);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].length, scan + 5 * blocks + 6);
  // Decoding runs in the parent, outside the limit, because the decoded picture alone takes 256
  // MiB.
  auto d = decode_png(path);
  ASSERT_TRUE(d.ok) << d.error;
  for (int y : {0, 1, 511, 1023}) {
    SCOPED_TRACE("row " + std::to_string(y));
    EXPECT_TRUE(std::equal(src.begin() + y, src.begin() + y + size_t(w) * 4,
                           d.rgba.begin() + size_t(y) * w * 4));
  }
#endif
}

TEST(PngWriterErrors, NoWorkingMemoryLeavesTheOldFile) {
#ifdef KAVRIX_UNDER_SANITIZER
  GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
  // With no room for the staging buffer the picture is abandoned: the file
  // that stood at the name stays as it was.
  TempDir dir;
  const std::string path = dir.file("chunk.png");
  {
    std::vector<uint8_t> old(1 << 20, 0xAB);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(old.data(), 1, old.size(), f);
    fclose(f);
  }
  const int w = 4096, h = 1024;
  std::vector<uint8_t> src(size_t(w) * 4);
  kavrix::PngWriteOptions opts;
  opts.stage_blocks = 256;  // 16 MiB: more than the heap can have lying free
  // With no headroom, the staging buffer cannot be had by growing the address space.
  const int status = in_address_space_limit(0, [&] {
    return -kavrix::write_png_internal(path.c_str(), w, h, src.data(), 1, 0, opts);
  });
  EXPECT_EQ(status, 5) << "write_png_rgba should give -5";
  EXPECT_EQ(read_file(path), std::vector<uint8_t>(1 << 20, 0xAB));
#endif
}

TEST(PngChecksums, KnownValues) {
  const std::string text = "123456789";
  auto p = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(kavrix::png_crc32(p, text.size()), 0xCBF43926u);
  // An IEND chunk has no data, so its CRC covers the type alone and is the same in any PNG; it
  // also ends the 73-byte file above.
  EXPECT_EQ(kavrix::png_crc32(reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
  EXPECT_EQ(kavrix::png_adler32(reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);
  // Long runs of 0xFF stress the deferred reduction of the Adler sums.
  std::vector<uint8_t> ff(1 << 20, 0xFF);
  // The reference reduces after each byte, so its sums stay below 65521 and cannot overflow,
  // however long the run.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : ff) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(kavrix::png_adler32(ff.data(), ff.size()), (b << 16) | a);
  // The table-driven CRC over odd lengths and offsets.
  auto px = pixels_of(37, 3);
  // Lengths 7, 8 and 9 lie on both sides of an 8-byte step, and 443 is one short of the 37 * 3 * 4
  // = 444 bytes there are. For length 0 the first and last inversions cancel and the CRC is 0.
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(443)}) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      crc ^= px[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    EXPECT_EQ(kavrix::png_crc32(px.data(), n), crc ^ 0xFFFFFFFFu) << n;
  }
}

namespace {

// The file as the format lays it out, built whole in memory the simple way:
// all scanline data, then all stored blocks in one chunk buffer, with
// bit-by-bit CRCs and byte-by-byte Adler sums.
std::vector<uint8_t> reference_png(int w, int h, const uint8_t* px, int stride, bool bgra,
                                   bool opaque, uint64_t max_idat) {
  auto crc = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
  };
  // The length field counts the data without the 4 type bytes, while the CRC covers type and data
  // but not the length. The argument must therefore start with the type.
  auto chunk = [&](std::vector<uint8_t>& out, const std::vector<uint8_t>& type_and_data) {
    put32(out, uint32_t(type_and_data.size() - 4));
    out.insert(out.end(), type_and_data.begin(), type_and_data.end());
    put32(out, crc(type_and_data.data(), type_and_data.size()));
  };
  const size_t row = stride > 0 ? size_t(stride) : size_t(w) * 4;
  std::vector<uint8_t> scan;
  for (int y = 0; y < h; ++y) {
    // Each row starts with filter byte 0, meaning unfiltered, and this byte counts towards both
    // the block lengths and the Adler sum.
    scan.push_back(0);
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = px + y * row + x * 4;
      scan.insert(scan.end(), {bgra ? p[2] : p[0], p[1], bgra ? p[0] : p[2],
                               opaque ? uint8_t(0xFF) : p[3]});
    }
  }
  std::vector<uint8_t> zlib = {0x78, 0x01};
  for (size_t at = 0; at < scan.size();) {
    // A block may end in the middle of a row or pixel. The final flag is set when the block
    // reaches the end of the data, so a last block of exactly 65535 bytes is not followed by an
    // empty one.
    const size_t len = std::min<size_t>(65535, scan.size() - at);
    zlib.insert(zlib.end(), {uint8_t(at + len == scan.size()), uint8_t(len), uint8_t(len >> 8),
                             uint8_t(~len), uint8_t(~len >> 8)});
    zlib.insert(zlib.end(), scan.begin() + at, scan.begin() + at + len);
    at += len;
  }
  // The Adler sum covers the scanline data only, without the zlib and block headers, and is stored
  // high byte first.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : scan) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(zlib, (b << 16) | a);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr = {'I', 'H', 'D', 'R'};
  put32(ihdr, uint32_t(w));
  put32(ihdr, uint32_t(h));
  // 8 bits per sample and colour type 6, RGB with alpha, which stays the same when the picture is
  // forced opaque.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, ihdr);
  for (size_t at = 0; at < zlib.size();) {
    // Chunks cut the finished zlib stream without regard to block limits, so a block header may be
    // split between two of them. max_idat must be above zero or the loop would not advance.
    const size_t len = std::min<size_t>(max_idat, zlib.size() - at);
    std::vector<uint8_t> idat = {'I', 'D', 'A', 'T'};
    idat.insert(idat.end(), zlib.begin() + at, zlib.begin() + at + len);
    chunk(out, idat);
    at += len;
  }
  chunk(out, {'I', 'E', 'N', 'D'});
  return out;
}

}  // namespace

TEST(PngWriterBytes, SameBytesAsTheWholeInMemoryLayout) {
  // Block and stage boundaries inside rows and pixels, strides, both orders,
  // forced opacity and split chunks, against the simple construction.
  struct Case {
    int w, h, stride, stage_blocks;
    int64_t max_idat;
  };
  const Case cases[] = {
      {1, 1, 0, 4, kavrix::kPngMaxChunkLength},
      {13, 7, 0, 1, kavrix::kPngMaxChunkLength},
      {16384, 1, 0, 1, kavrix::kPngMaxChunkLength},   // a block ends 2 bytes before the row
      {4095, 9, 0, 1, kavrix::kPngMaxChunkLength},    // boundaries land on every byte of a pixel
      {333, 401, 0, 2, kavrix::kPngMaxChunkLength},
      {640, 480, 640 * 4 + 36, 3, kavrix::kPngMaxChunkLength},
      {257, 300, 4, 1, kavrix::kPngMaxChunkLength},   // overlapping rows
      {1000, 300, 0, 4, 70001},                       // chunk ends inside blocks and stages
      {70, 50, 0, 1, 7},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const size_t row = c.stride > 0 ? size_t(c.stride) : size_t(c.w) * 4;
    // The extra pixel per row leaves room for overlapping rows: 257x300 with stride 4 reads up to
    // 299 * 4 + 1028 = 2224 bytes, and 2 * 300 * 4 = 2400 are made.
    auto px = pixels_of(int(row / 4) + 1, c.h, uint32_t(c.w * 31 + c.h));
    for (int bgra : {0, 1}) {
      for (bool opaque : {false, true}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " +
                     std::to_string(c.stride) + " stage " + std::to_string(c.stage_blocks) +
                     " idat " + std::to_string(c.max_idat) + (bgra ? " bgra" : " rgba") +
                     (opaque ? " opaque" : ""));
        kavrix::PngWriteOptions opts;
        opts.opaque = opaque;
        opts.stage_blocks = c.stage_blocks;
        opts.max_idat_length = c.max_idat;
        const std::string path = dir.file("same.png");
        ASSERT_EQ(kavrix::write_png_internal(path.c_str(), c.w, c.h, px.data(), c.stride, bgra,
                                             opts),
                  0);
        ASSERT_EQ(read_file(path), reference_png(c.w, c.h, px.data(), c.stride, bgra != 0,
                                                 opaque, uint64_t(c.max_idat)));
      }
    }
  }
}

TEST(PngWriterFiles, AReplacedFileKeepsItsPermissionsAndANewOneGetsTheUsualMode) {
  TempDir dir;
  // The mask belongs to the whole process. Fixing it at 022 makes the usual mode 0666 less 022 =
  // 0644 wherever the test runs, and the old mask is put back after the writes.
  const mode_t mask = umask(022);
  auto px = pixels_of(4, 4);
  const std::string kept = dir.file("private.png");
  { std::ofstream(kept) << "old"; }
  // 0640 differs from the 0644 a new file gets, so a replacement that lost the old permissions
  // would be seen.
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  const std::string fresh = dir.file("fresh.png");
  for (const std::string& path : {kept, fresh}) {
    // EXPECT rather than ASSERT, so that a failed write still reaches the line that restores the
    // mask.
    EXPECT_EQ(write_png_rgba(path.c_str(), 4, 4, px.data(), 0), 0) << path;
  }
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PngWriterFiles, ReplacedFileHoldsOnlyTheNewImage) {
  // A file of one name is replaced by a new one once that is whole (a link
  // to it stays a link and leads to the new picture); a file of several
  // names is overwritten in place, so that every name sees the new picture.
  // Longer and shorter pictures follow each other.
  TempDir dir;
  struct Layout {
    const char* label;
    std::string written;  // the name written to
    std::string other;    // a second way to the file, or ""
    bool hard_link;
  };
  const Layout layouts[] = {
      {"one name", dir.file("one.png"), "", false},
      {"through a symbolic link", dir.file("sym.png"), dir.file("sym-target.png"), false},
      {"two names", dir.file("two.png"), dir.file("two-other.png"), true},
  };
  struct Case {
    int w, h;
  };
  // The sizes shrink, repeat, grow and shrink again, so bytes left over from a longer picture
  // would break the comparison with reference_png.
  const Case cases[] = {{300, 200}, {10, 10}, {10, 10}, {500, 400}, {1, 1}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    if (!layout.other.empty()) {
      if (layout.hard_link) {
        { std::ofstream(layout.written) << "old"; }
        // A hard link needs an existing file, hence the "old" contents written first.
        ASSERT_EQ(::link(layout.written.c_str(), layout.other.c_str()), 0);
      } else {
        // The target does not exist yet, so the first write has to create it through the dangling
        // link.
        ASSERT_EQ(::symlink(layout.other.c_str(), layout.written.c_str()), 0);
      }
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
      auto px = pixels_of(c.w, c.h, uint32_t(c.w));
      ASSERT_EQ(write_png_bgra(layout.written.c_str(), c.w, c.h, px.data(), 0), 0);
      const auto file = read_file(layout.written);
      EXPECT_EQ(file, reference_png(c.w, c.h, px.data(), 0, true, false,
                                    uint64_t(kavrix::kPngMaxChunkLength)));
      if (!layout.other.empty()) {
        EXPECT_EQ(read_file(layout.other), file);
      }
    }
    struct stat st;
    // lstat looks at the name itself, where stat would follow the link. Only the symbolic layout
    // may still be a link here; replacing the link with a plain file would fail this check.
    ASSERT_EQ(lstat(layout.written.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !layout.hard_link && !layout.other.empty());
  }
  // Nothing but the pictures and the links is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted. '-' comes before '.', which puts
  // sym-target.png ahead of sym.png.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.png", "sym-target.png", "sym.png",
                                             "two-other.png", "two.png"}));
}
