// First use of the CRC table from several threads at once. This program
// writes no PNG before the threads start, so the table is still empty.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kavrix.h"
#include "png_decode.h"
#include "still/png_writer.h"
#include "temp_dir.h"

TEST(PngCrcTable, FilledOnceUnderConcurrentFirstUse) {
  ASSERT_EQ(kavrix::png_crc_table_fills(), 0);
  kavrix_test::TempDir dir;
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> pixels(kThreads);
  std::vector<int> codes(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    pixels[t].assign(64 * 48 * 4, static_cast<uint8_t>(t * 31));
    threads.emplace_back([&, t] {
      const std::string path = dir.file("t" + std::to_string(t) + ".png");
      codes[t] = write_png_bgra(path.c_str(), 64, 48, pixels[t].data(), 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kavrix::png_crc_table_fills(), 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], 0);
    // libpng checks every chunk's CRC: a partly filled table would show.
    auto d = kavrix_test::decode_png(dir.file("t" + std::to_string(t) + ".png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rgba, pixels[t]);
  }
  for (int i = 0; i < 3; ++i) {
    write_png_rgba(dir.file("again.png").c_str(), 4, 4, pixels[0].data(), 0);
  }
  EXPECT_EQ(kavrix::png_crc_table_fills(), 1);
}
