// The recorder's BGRA to YUV 4:2:0 converter against swscale's bilinear
// converter, which it replaces: every sample within 2 levels, on noise, on
// flat colours and on gradients, at sizes that leave odd tails for the
// vector code, from padded rows as X images have them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/ffmpeg_compat.h"
#include "record/picture_converter.h"
#include "x11/changed_rows.h"

namespace {

struct Bgra {
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  uint8_t* pixel(int x, int y) { return &bytes[static_cast<size_t>(y) * stride + x * 4]; }
};

// Rows padded by 12 bytes beyond the pixels, filled with junk.
Bgra make_picture(int width, int height) {
  Bgra p;
  p.width = width;
  p.height = height;
  p.stride = width * 4 + 12;
  p.bytes.assign(static_cast<size_t>(p.stride) * height, 0xA5);
  return p;
}

Bgra noise(int width, int height, uint32_t seed) {
  Bgra p = make_picture(width, height);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x) p.bytes[static_cast<size_t>(y) * p.stride + x] = rng() & 0xFF;
  return p;
}

Bgra flat(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Bgra p = make_picture(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.pixel(x, y);
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  return p;
}

Bgra gradient(int width, int height) {
  Bgra p = make_picture(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.pixel(x, y);
      px[0] = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
      px[1] = static_cast<uint8_t>(y * 255 / std::max(height - 1, 1));
      px[2] = static_cast<uint8_t>((x + y) * 3);
      px[3] = static_cast<uint8_t>(x);  // alpha plays no part
    }
  return p;
}

kavrix::FramePtr make_frame(int width, int height, AVPixelFormat format) {
  kavrix::FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 32), 0);
  return frame;
}

kavrix::FramePtr reference(const Bgra& p, AVPixelFormat format) {
  kavrix::FramePtr frame = make_frame(p.width, p.height, format);
  kavrix::SwsContextPtr sws(sws_getContext(p.width, p.height, AV_PIX_FMT_BGRA, p.width, p.height,
                                           format, SWS_BILINEAR, nullptr, nullptr, nullptr));
  const uint8_t* src[1] = {p.bytes.data()};
  const int stride[1] = {p.stride};
  sws_scale(sws.get(), src, stride, 0, p.height, frame->data, frame->linesize);
  return frame;
}

kavrix::FramePtr converted(const Bgra& p, AVPixelFormat format, bool* fast = nullptr) {
  kavrix::FramePtr frame = make_frame(p.width, p.height, format);
  kavrix::PictureConverter converter;
  EXPECT_TRUE(converter.open(p.width, p.height, format));
  if (fast) *fast = converter.fast();
  converter.convert(p.bytes.data(), p.stride, frame.get());
  return frame;
}

// Largest difference per plane (Y, U, V) of two YUV 4:2:0 frames.
struct PlaneDiff {
  int y = 0, u = 0, v = 0;
  int max() const { return std::max({y, u, v}); }
};

PlaneDiff compare_420(const AVFrame* a, const AVFrame* b) {
  PlaneDiff d;
  int* worst[3] = {&d.y, &d.u, &d.v};
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? a->width : a->width / 2;
    const int h = plane == 0 ? a->height : a->height / 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int sa = a->data[plane][static_cast<size_t>(y) * a->linesize[plane] + x];
        const int sb = b->data[plane][static_cast<size_t>(y) * b->linesize[plane] + x];
        *worst[plane] = std::max(*worst[plane], std::abs(sa - sb));
      }
  }
  return d;
}

struct Size {
  int width, height;
};

// Sizes a recording can have (even, at least 16): widths whose halves leave
// tails of 1 to 15 for the 16-wide chroma filter; heights of part of one
// band of 64 rows, of exactly two, and of several with a short last one.
const Size kSizes[] = {{16, 16},   {18, 16},  {34, 18},   {66, 50},    {130, 98},  {130, 128},
                       {254, 130}, {640, 480}, {1282, 722}, {1920, 1080}};

TEST(PictureConverter, MatchesSwscaleBilinearOnNoiseAndGradients) {
  for (const Size& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    for (const Bgra& picture : {noise(s.width, s.height, 17u + s.width), gradient(s.width, s.height)}) {
      bool fast = false;
      const kavrix::FramePtr ours = converted(picture, AV_PIX_FMT_YUV420P, &fast);
      EXPECT_TRUE(fast);
      const PlaneDiff d = compare_420(ours.get(), reference(picture, AV_PIX_FMT_YUV420P).get());
      EXPECT_LE(d.max(), 2) << "Y " << d.y << ", U " << d.u << ", V " << d.v;
    }
  }
}

TEST(PictureConverter, MatchesSwscaleOnFlatColours) {
  std::vector<std::vector<uint8_t>> colours;
  for (int c = 0; c < 8; ++c)  // black, white, the primaries and their mixes
    colours.push_back({uint8_t(c & 4 ? 255 : 0), uint8_t(c & 2 ? 255 : 0), uint8_t(c & 1 ? 255 : 0)});
  for (int grey = 0; grey < 256; grey += 5) colours.push_back({uint8_t(grey), uint8_t(grey), uint8_t(grey)});
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) colours.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  for (const auto& c : colours) {
    const Bgra picture = flat(34, 6, c[0], c[1], c[2]);
    const PlaneDiff d = compare_420(converted(picture, AV_PIX_FMT_YUV420P).get(),
                                    reference(picture, AV_PIX_FMT_YUV420P).get());
    EXPECT_LE(d.max(), 2) << "rgb " << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
  }
  // BT.601 limited range: pure green is (145, 54, 34).
  const kavrix::FramePtr green = converted(flat(16, 16, 0, 255, 0), AV_PIX_FMT_YUV420P);
  EXPECT_NEAR(green->data[0][0], 145, 1);
  EXPECT_NEAR(green->data[1][0], 54, 1);
  EXPECT_NEAR(green->data[2][0], 34, 1);
}

TEST(PictureConverter, OtherFormatsGoThroughSwscale) {
  // NV12: one interleaved chroma plane, the same samples.
  const Bgra picture = gradient(66, 50);
  bool fast = true;
  const kavrix::FramePtr nv12 = converted(picture, AV_PIX_FMT_NV12, &fast);
  EXPECT_FALSE(fast);
  const kavrix::FramePtr yuv = converted(picture, AV_PIX_FMT_YUV420P);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 33; ++x) {
      ASSERT_NEAR(nv12->data[1][y * nv12->linesize[1] + 2 * x], yuv->data[1][y * yuv->linesize[1] + x], 2);
      ASSERT_NEAR(nv12->data[1][y * nv12->linesize[1] + 2 * x + 1], yuv->data[2][y * yuv->linesize[2] + x], 2);
    }
}

}  // namespace

namespace {

// Rows first to end - 1 of `p` replaced by those of `from`.
void copy_rows(Bgra* p, const Bgra& from, int first, int end) {
  for (int y = first; y < end; ++y) {
    std::copy_n(&from.bytes[static_cast<size_t>(y) * from.stride], p->width * 4,
                &p->bytes[static_cast<size_t>(y) * p->stride]);
  }
}

TEST(PictureConverter, ConvertingOnlyTheChangedRowsGivesTheWholeConversion) {
  struct RowsCase {
    const char* name;
    std::vector<kavrix::RowBand> bands;
  };
  // Bands at the edges, of one row at an even and an odd row, beside each
  // other, far apart, across the converter's 64-row bands, and all rows.
  const RowsCase cases[] = {
      {"the first row", {{0, 1}}},
      {"the last row", {{97, 98}}},
      {"one even row", {{40, 41}}},
      {"one odd row", {{41, 42}}},
      {"two rows across a pair", {{41, 43}}},
      {"neighbouring bands", {{10, 12}, {13, 15}}},
      {"far apart", {{3, 5}, {70, 90}}},
      {"across the converter's bands", {{60, 70}}},
      {"every row", {{0, 98}}},
  };
  for (const Size size : {Size{130, 98}, Size{640, 480}}) {
    for (const RowsCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const Bgra before = noise(size.width, size.height, 1);
      const Bgra other = gradient(size.width, size.height);
      Bgra after = before;
      std::vector<kavrix::RowBand> bands;
      for (kavrix::RowBand b : c.bands) {
        // Scaled to the picture, which keeps edge rows at the edges.
        if (size.height != 98) {
          b.first = b.first * size.height / 98;
          b.end = b.end == 98 ? size.height : std::max(b.end * size.height / 98, b.first + 1);
        }
        copy_rows(&after, other, b.first, b.end);
        bands.push_back(b);
      }
      kavrix::PictureConverter converter;
      ASSERT_TRUE(converter.open(size.width, size.height, AV_PIX_FMT_YUV420P));
      kavrix::FramePtr frame = make_frame(size.width, size.height, AV_PIX_FMT_YUV420P);
      converter.convert(before.bytes.data(), before.stride, frame.get());
      converter.convert_rows(after.bytes.data(), after.stride, frame.get(), bands);
      const kavrix::FramePtr whole = converted(after, AV_PIX_FMT_YUV420P);
      const PlaneDiff d = compare_420(frame.get(), whole.get());
      EXPECT_EQ(d.max(), 0) << "Y " << d.y << ", U " << d.u << ", V " << d.v;
    }
  }
}

TEST(ChangedRows, AreasBecomeSortedBandsJoinedAcrossSmallGaps) {
  using kavrix::GrabRect;
  using kavrix::RowBand;
  struct RowsOfCase {
    std::vector<GrabRect> areas;
    std::vector<RowBand> bands;
  };
  const RowsOfCase cases[] = {
      {{}, {}},
      {{{5, 10, 3, 4}}, {{10, 14}}},
      {{{0, 50, 1, 1}, {0, 10, 1, 1}}, {{10, 11}, {50, 51}}},
      {{{0, 10, 5, 5}, {0, 20, 5, 5}}, {{10, 25}}},  // 5 rows apart: joined
      {{{0, -5, 5, 10}, {0, 95, 5, 10}}, {{0, 5}, {95, 100}}},  // clipped to 100 rows
      {{{0, 200, 5, 5}, {0, 10, 0, 5}}, {}},  // outside, empty
  };
  for (const RowsOfCase& c : cases) {
    EXPECT_EQ(kavrix::rows_of(c.areas, 100), c.bands);
  }
}

}  // namespace
