// An image whose zlib stream is longer than PNG allows for one chunk.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kavrix.h"
#include "png_decode.h"
#include "still/png_writer.h"
#include "temp_dir.h"

namespace {

uint64_t mem_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

uint64_t disk_available_bytes(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

TEST(PngWriterLarge, ZlibStreamOver2GiBIsSplitIntoValidChunks) {
  kavrix_test::TempDir dir;
  // 65537 bytes per row times 32769 rows: 2 147 581 953 bytes of scanline
  // data, just past the chunk limit.
  const int w = 16384, h = 32769;
  const uint64_t scan = (uint64_t(w) * 4 + 1) * h;
  if (mem_available_bytes() < 2 * scan + (1ull << 30) ||
      disk_available_bytes(dir.path()) < scan + (1ull << 30)) {
    GTEST_SKIP() << "needs about 5 GiB of memory and 3 GiB of disk";
  }
  // A stride of 4 bytes makes row r start at pixel r of one shared strip, so
  // the source is small and every row differs from its neighbours.
  std::vector<uint8_t> src(size_t(w) * 4 + size_t(h) * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  const std::string path = dir.file("large.png");
  ASSERT_EQ(write_png_rgba(path.c_str(), w, h, src.data(), 4), 0);

  auto chunks = kavrix_test::list_png_chunks(path);
  size_t idats = 0;
  uint64_t idat_total = 0;
  for (const auto& c : chunks) {
    if (c.type != "IDAT") continue;
    ++idats;
    idat_total += c.length;
    EXPECT_LE(c.length, 0x7FFFFFFFu);
  }
  const uint64_t blocks = (scan + 65534) / 65535;
  EXPECT_EQ(idats, 2u);
  EXPECT_EQ(idat_total, scan + 5 * blocks + 6);
  ASSERT_EQ(chunks.back().type, "IEND");

  // Decode row by row with libpng, which checks every chunk's CRC and the
  // zlib stream across the chunk boundary.
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), &fclose);
  ASSERT_TRUE(f);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(size_t(w) * 4);
  volatile uint64_t mismatched_rows = 0;
  volatile bool failed = false;
  if (setjmp(png_jmpbuf(png))) {
    failed = true;
  } else {
    png_set_user_limits(png, 1 << 20, 1 << 20);
    png_init_io(png, f.get());
    png_read_info(png, info);
    for (int r = 0; r < h; ++r) {
      png_read_row(png, row.data(), nullptr);
      if (std::memcmp(row.data(), src.data() + size_t(r) * 4, row.size()) != 0) {
        mismatched_rows = mismatched_rows + 1;
      }
    }
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  EXPECT_FALSE(failed) << "libpng refused the file";
  EXPECT_EQ(mismatched_rows, 0u);
}
