#include "record/picture_converter.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrix {

namespace {

// Chroma rows per band: the band's per-row chroma (2 x 32 rows of half the
// width) stays in the core's cache between the row converter and the filter.
constexpr int kBandChromaRows = 32;
constexpr int kBandRows = 2 * kBandChromaRows + 2;  // with the row above and below

// swscale shapes its filters differently for pictures only a few rows high;
// recordings are at least 16 x 16.
constexpr int kMinFastExtent = 16;

// Rounding constant of the [1 3 3 1] / 8 taps. The pair means come in
// rounded to whole levels, where swscale keeps 15 bits, and on average they
// come out about a quarter level lower; 6/8 instead of 4/8 centres the
// difference (measured on noise and on every flat colour: at most 1 level).
constexpr int kTapRounding = 6;

inline uint8_t taps(int a, int b, int c, int d) {
  return static_cast<uint8_t>((a + 3 * (b + c) + d + kTapRounding) >> 3);
}

// out[x] = (a[x] + 3 b[x] + 3 c[x] + d[x] + rounding) / 8 for x < n.
void filter_chroma_row(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                       uint8_t* out, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi16(kTapRounding);
  for (; x + 16 <= n; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
    // Widened to 16 bits: 8 x 255 + 7 fits.
    const __m128i inner_lo =
        _mm_add_epi16(_mm_unpacklo_epi8(vb, zero), _mm_unpacklo_epi8(vc, zero));
    const __m128i inner_hi =
        _mm_add_epi16(_mm_unpackhi_epi8(vb, zero), _mm_unpackhi_epi8(vc, zero));
    const __m128i outer_lo =
        _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vd, zero));
    const __m128i outer_hi =
        _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vd, zero));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(outer_lo, rounding),
                      _mm_add_epi16(inner_lo, _mm_add_epi16(inner_lo, inner_lo))),
        3);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(outer_hi, rounding),
                      _mm_add_epi16(inner_hi, _mm_add_epi16(inner_hi, inner_hi))),
        3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; x < n; ++x) out[x] = taps(a[x], b[x], c[x], d[x]);
}

}  // namespace

bool PictureConverter::open(int width, int height, AVPixelFormat format) {
  close();
  width_ = width;
  height_ = height;
  fast_ = format == AV_PIX_FMT_YUV420P && width >= kMinFastExtent && height >= kMinFastExtent &&
          width % 2 == 0 && height % 2 == 0;
  if (fast_) {
    const std::size_t row = static_cast<std::size_t>(width / 2);
    band_u_.reset(new (std::nothrow) uint8_t[row * kBandRows]);
    band_v_.reset(new (std::nothrow) uint8_t[row * kBandRows]);
    spare_luma_.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(width)]);
    if (!band_u_ || !band_v_ || !spare_luma_) {
      close();
      return false;
    }
    return true;
  }
  sws_.reset(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, format, SWS_BILINEAR,
                            nullptr, nullptr, nullptr));
  return static_cast<bool>(sws_);
}

void PictureConverter::close() {
  sws_.reset();
  band_u_.reset();
  band_v_.reset();
  spare_luma_.reset();
  fast_ = false;
}

void PictureConverter::convert(const uint8_t* bgra, int stride, AVFrame* frame) {
  if (fast_) {
    convert_fast(bgra, stride, frame, 0, height_ / 2);
  } else if (sws_) {
    const uint8_t* src[1] = {bgra};
    const int src_stride[1] = {stride};
    sws_scale(sws_.get(), src, src_stride, 0, height_, frame->data, frame->linesize);
  }
}

void PictureConverter::convert_rows(const uint8_t* bgra, int stride, AVFrame* frame,
                                    const std::vector<RowBand>& bands) {
  if (!fast_) {
    convert(bgra, stride, frame);
    return;
  }
  // Chroma row k is made of picture rows 2k - 1 to 2k + 2: a changed row y
  // changes chroma rows (y - 1) / 2 to y / 2 + 1, and their luma rows are
  // converted with them.
  const int chroma_rows = height_ / 2;
  int pending_begin = -1, pending_end = -1;
  for (const RowBand& b : bands) {
    const int kb = std::max(0, (b.first - 1) / 2);
    const int ke = std::min(chroma_rows, b.end / 2 + 1);
    if (kb >= ke) continue;
    if (pending_begin >= 0 && kb <= pending_end) {
      pending_end = std::max(pending_end, ke);
      continue;
    }
    if (pending_begin >= 0) convert_fast(bgra, stride, frame, pending_begin, pending_end);
    pending_begin = kb;
    pending_end = ke;
  }
  if (pending_begin >= 0) convert_fast(bgra, stride, frame, pending_begin, pending_end);
}

void PictureConverter::convert_fast(const uint8_t* bgra, int stride, AVFrame* frame,
                                    int first_chroma_row, int end_chroma_row) {
  const int half = width_ / 2;
  const int chroma_rows = end_chroma_row;
  const auto src_row = [&](int y) { return bgra + static_cast<std::ptrdiff_t>(y) * stride; };
  uint8_t* const su = band_u_.get();
  uint8_t* const sv = band_v_.get();
  if (first_chroma_row > 0) {
    // The row above the first band, which a whole conversion carries over
    // from the band before.
    const int above = 2 * first_chroma_row - 1;
    libyuv::ARGBToI422(src_row(above), stride, spare_luma_.get(), 0, su, 0, sv, 0, width_, 1);
  }

  for (int k0 = first_chroma_row; k0 < chroma_rows; k0 += kBandChromaRows) {
    const int k1 = std::min(k0 + kBandChromaRows, chroma_rows);
    const int r0 = 2 * k0;
    const int r1 = 2 * k1;
    // Band row i holds the chroma of picture row r0 - 1 + i. Row 0 (the row
    // above) was carried over from the band before.
    const auto band_row = [&](uint8_t* plane, int y) {
      return plane + static_cast<std::ptrdiff_t>(y - (r0 - 1)) * half;
    };
    libyuv::ARGBToI422(src_row(r0), stride, frame->data[0] + static_cast<std::ptrdiff_t>(r0) *
                                                              frame->linesize[0],
                       frame->linesize[0], band_row(su, r0), half, band_row(sv, r0), half,
                       width_, r1 - r0);
    if (r1 < height_) {
      // The row below, for the band's last chroma row; the next band
      // converts it again, with its luma.
      libyuv::ARGBToI422(src_row(r1), stride, spare_luma_.get(), 0, band_row(su, r1), 0,
                         band_row(sv, r1), 0, width_, 1);
    }
    for (int k = k0; k < k1; ++k) {
      const int above = std::max(2 * k - 1, 0);
      const int below = std::min(2 * k + 2, height_ - 1);
      filter_chroma_row(band_row(su, above), band_row(su, 2 * k), band_row(su, 2 * k + 1),
                        band_row(su, below),
                        frame->data[1] + static_cast<std::ptrdiff_t>(k) * frame->linesize[1],
                        half);
      filter_chroma_row(band_row(sv, above), band_row(sv, 2 * k), band_row(sv, 2 * k + 1),
                        band_row(sv, below),
                        frame->data[2] + static_cast<std::ptrdiff_t>(k) * frame->linesize[2],
                        half);
    }
    // The band's last row is the next band's row above.
    std::memcpy(su, band_row(su, r1 - 1), static_cast<std::size_t>(half));
    std::memcpy(sv, band_row(sv, r1 - 1), static_cast<std::size_t>(half));
  }
}

}  // namespace kavrix
