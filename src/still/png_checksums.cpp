#include "still/png_checksums.h"

#include <atomic>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#define KAVRIX_X86_VECTORS 1
#endif

namespace kavrix {

namespace {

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

constexpr uint32_t kAdlerBase = 65521;

#ifdef KAVRIX_X86_VECTORS

// One 128-bit lane folded 16 bytes ahead onto `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_fold(__m128i acc, __m128i next,
                                                                   __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// The last 128-bit lane to 64 bits, then Barrett reduction to 32.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t crc32_reduce_lane(__m128i x1) {
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), x2);

  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// CRC-32 by carry-less multiplication: four 128-bit lanes are folded 64
// bytes ahead at a time, then into one lane, then reduced to 32 bits (Gopal
// et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ").
// The constants are powers of x modulo the bit-reflected PNG polynomial.
// `n` is a multiple of 16 and at least 64; `crc` is the running value.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t crc, const uint8_t* p,
                                                              std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  n -= 64;

  while (n >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30)));
    p += 64;
    n -= 64;
  }

  // Four lanes into one.
  x1 = clmul_fold(x1, x2, k3k4);
  x1 = clmul_fold(x1, x3, k3k4);
  x1 = clmul_fold(x1, x4, k3k4);
  for (; n >= 16; n -= 16, p += 16) {
    x1 = clmul_fold(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
  }

  return crc32_reduce_lane(x1);
}

// The eight 32-bit lanes added in 64 bits: their sum may pass 2^32.
__attribute__((target("avx2"))) inline uint64_t sum_lanes_avx2(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t sum = 0;
  for (uint32_t lane : lanes) sum += lane;
  return sum;
}

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The same with 256-bit carry-less multiplication: eight 128-bit lanes, in
// four registers, folded 128 bytes ahead at a time (the constants are x^1056
// and x^992 modulo the polynomial, reflected), then one lane after another
// into the first, and on as above. `n` is a multiple of 16, at least 128.
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) uint32_t crc32_vclmul(
    uint32_t crc, const uint8_t* p, std::size_t n) {
  const __m256i k_far = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m256i y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
  p += 128;
  n -= 128;
  for (; n >= 128; n -= 128, p += 128) {
    y0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y0, k_far, 0x00),
                                           _mm256_clmulepi64_epi128(y0, k_far, 0x11)),
                          load256(p));
    y1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y1, k_far, 0x00),
                                           _mm256_clmulepi64_epi128(y1, k_far, 0x11)),
                          load256(p + 32));
    y2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y2, k_far, 0x00),
                                           _mm256_clmulepi64_epi128(y2, k_far, 0x11)),
                          load256(p + 64));
    y3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y3, k_far, 0x00),
                                           _mm256_clmulepi64_epi128(y3, k_far, 0x11)),
                          load256(p + 96));
  }
  const __m128i lanes[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                            _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                            _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                            _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
  __m128i x = lanes[0];
  for (int i = 1; i < 8; ++i) x = clmul_fold(x, lanes[i], k3k4);
  for (; n >= 16; n -= 16, p += 16) {
    x = clmul_fold(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
  }
  return crc32_reduce_lane(x);
}

// Adler-32, 32 bytes per step: per 32-bit lane, s1 collects the byte sums,
// ps the sum of s1 before each step and s2 the bytes weighted 32 down to 1.
// Over a run of k steps the sum b then grows by 32k * a + 32 * ps + s2.
// A run of at most 1024 steps keeps every lane below 2^32.
__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const uint8_t* p,
                                                      std::size_t n) {
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                                           19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                           4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  constexpr std::size_t kMaxSteps = 1024;

  while (n >= 32) {
    std::size_t steps = n / 32;
    if (steps > kMaxSteps) steps = kMaxSteps;
    __m256i s1 = zero, ps = zero, s2 = zero;
    for (std::size_t i = 0; i < steps; ++i, p += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      ps = _mm256_add_epi32(ps, s1);
      s1 = _mm256_add_epi32(s1, _mm256_sad_epu8(bytes, zero));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    n -= steps * 32;
    b = (b + 32 * steps * a + 32 * sum_lanes_avx2(ps) + sum_lanes_avx2(s2)) % kAdlerBase;
    a = (a + sum_lanes_avx2(s1)) % kAdlerBase;
  }
  return png_adler32_update_scalar(static_cast<uint32_t>((b << 16) | a), p, n);
}

bool cpu_has_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool cpu_has_vclmul() {
  __builtin_cpu_init();
  return cpu_has_clmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

const bool use_clmul = cpu_has_clmul();
const bool use_vclmul = cpu_has_vclmul();
const bool use_avx2 = cpu_has_avx2();

#else

constexpr bool use_clmul = false;
constexpr bool use_avx2 = false;

#endif  // KAVRIX_X86_VECTORS

}  // namespace

int png_crc_table_fills() { return crc_fills.load(std::memory_order_relaxed); }

uint32_t png_crc32_update_table(uint32_t crc, const uint8_t* p, std::size_t n) {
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

namespace {

// The whole 16-byte steps through carry-less multiplication (the 256-bit form
// when `wide` allows it and the processor has it), the rest by the table.
uint32_t crc32_update_with(bool wide, uint32_t crc, const uint8_t* p, std::size_t n) {
#ifdef KAVRIX_X86_VECTORS
  if (use_clmul && n >= 64) {
    ensure_crc_table();  // the tail below, and the count of fills, stay as without vectors
    const std::size_t bulk = n & ~static_cast<std::size_t>(15);
    crc = wide && use_vclmul && bulk >= 128 ? crc32_vclmul(crc, p, bulk)
                                            : crc32_clmul(crc, p, bulk);
    p += bulk;
    n -= bulk;
  }
#else
  (void)wide;
#endif
  return png_crc32_update_table(crc, p, n);
}

}  // namespace

uint32_t png_crc32_update(uint32_t crc, const uint8_t* p, std::size_t n) {
  return crc32_update_with(true, crc, p, n);
}

uint32_t png_crc32_update_clmul128(uint32_t crc, const uint8_t* p, std::size_t n) {
  return crc32_update_with(false, crc, p, n);
}

uint32_t png_crc32(const uint8_t* data, std::size_t length) {
  return png_crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

uint32_t png_adler32_update_scalar(uint32_t adler, const uint8_t* p, std::size_t n) {
  // Reducing once per 5552 bytes gives the same sums as reducing after every
  // byte: that is the most that cannot overflow 32 bits. Eight bytes at a
  // time, b gains 8 * a plus the bytes weighted 8 down to 1, which keeps the
  // dependency chain short.
  constexpr std::size_t kMaxRun = 5552;  // a multiple of 8
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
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
    a %= kAdlerBase;
    b %= kAdlerBase;
  }
  return (b << 16) | a;
}

uint32_t png_adler32_update(uint32_t adler, const uint8_t* p, std::size_t n) {
#ifdef KAVRIX_X86_VECTORS
  if (use_avx2) return adler32_avx2(adler, p, n);
#endif
  return png_adler32_update_scalar(adler, p, n);
}

uint32_t png_adler32(const uint8_t* data, std::size_t length) {
  return png_adler32_update(1, data, length);
}

bool png_crc32_vectorised() { return use_clmul; }
bool png_adler32_vectorised() { return use_avx2; }

}  // namespace kavrix
