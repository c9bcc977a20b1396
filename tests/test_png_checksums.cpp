// The vector forms of the PNG checksums against plain bit-by-bit and
// byte-by-byte references, over the lengths and alignments where folding and
// deferred reduction can go wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "still/png_checksums.h"

namespace {

uint32_t crc_reference(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

uint32_t adler_reference(uint32_t adler, const uint8_t* p, size_t n) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

struct Input {
  const char* name;
  std::vector<uint8_t> bytes;
};

// Random bytes, and all 0xFF, the worst case for the Adler sums.
std::vector<Input> inputs(size_t n) {
  return {{"noise", noise(n, 7)}, {"ones", std::vector<uint8_t>(n, 0xFF)}};
}

}  // namespace

TEST(PngChecksumForms, MatchTheReferenceAtEveryLengthAndOffset) {
  // Lengths around the 16-, 64-, 128- and 32-byte steps of the vector loops,
  // from every offset within a cache line.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 1023u, 1024u, 1025u, 4095u, 5552u, 5553u, 65535u, 65536u}) {
    lengths.push_back(n);
  }
  for (const auto& in : inputs(65536 + 64)) {
    SCOPED_TRACE(in.name);
    for (size_t offset = 0; offset < 64; offset += (offset < 16 ? 1 : 15)) {
      for (size_t n : lengths) {
        const uint8_t* p = in.bytes.data() + offset;
        ASSERT_EQ(kavrix::png_crc32_update(0xFFFFFFFFu, p, n), crc_reference(0xFFFFFFFFu, p, n))
            << "crc, offset " << offset << " length " << n;
        ASSERT_EQ(kavrix::png_crc32_update_table(0xFFFFFFFFu, p, n),
                  crc_reference(0xFFFFFFFFu, p, n))
            << "table crc, offset " << offset << " length " << n;
        ASSERT_EQ(kavrix::png_crc32_update_clmul128(0xFFFFFFFFu, p, n),
                  crc_reference(0xFFFFFFFFu, p, n))
            << "128-bit crc, offset " << offset << " length " << n;
        ASSERT_EQ(kavrix::png_adler32_update(1, p, n), adler_reference(1, p, n))
            << "adler, offset " << offset << " length " << n;
        ASSERT_EQ(kavrix::png_adler32_update_scalar(1, p, n), adler_reference(1, p, n))
            << "scalar adler, offset " << offset << " length " << n;
      }
    }
  }
}

TEST(PngChecksumForms, LongRunsAndChainedUpdates) {
  // Several runs of the vector Adler loop (1024 steps of 32 bytes each) with
  // the largest sums, and both checksums continued across arbitrary splits
  // from running values that are not the initial ones.
  const size_t n = 3 * 32768 + 77;
  for (const auto& in : inputs(n)) {
    SCOPED_TRACE(in.name);
    const uint8_t* p = in.bytes.data();
    const uint32_t crc_whole = crc_reference(0xFFFFFFFFu, p, n);
    const uint32_t adler_whole = adler_reference(1, p, n);
    EXPECT_EQ(kavrix::png_crc32_update(0xFFFFFFFFu, p, n), crc_whole);
    EXPECT_EQ(kavrix::png_adler32_update(1, p, n), adler_whole);
    for (size_t split : {size_t(1), size_t(63), size_t(128), size_t(5000), size_t(65539), n - 1}) {
      SCOPED_TRACE("split at " + std::to_string(split));
      EXPECT_EQ(kavrix::png_crc32_update(kavrix::png_crc32_update(0xFFFFFFFFu, p, split),
                                         p + split, n - split),
                crc_whole);
      EXPECT_EQ(kavrix::png_adler32_update(kavrix::png_adler32_update(1, p, split), p + split,
                                           n - split),
                adler_whole);
    }
  }
  // Starting values at the top of the Adler range.
  const uint32_t high = (65520u << 16) | 65520u;
  const auto ones = std::vector<uint8_t>(100000, 0xFF);
  EXPECT_EQ(kavrix::png_adler32_update(high, ones.data(), ones.size()),
            adler_reference(high, ones.data(), ones.size()));
}

TEST(PngChecksumForms, VectorFormsAreInUseWhereTheProcessorHasThem) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(kavrix::png_crc32_vectorised(),
            __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
  EXPECT_EQ(kavrix::png_adler32_vectorised(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#else
  EXPECT_FALSE(kavrix::png_crc32_vectorised());
  EXPECT_FALSE(kavrix::png_adler32_vectorised());
#endif
}
