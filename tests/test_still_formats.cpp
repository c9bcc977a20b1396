// Compressed PNG files and JPEG files read back by libpng and libjpeg, the
// choice of writer by file name, and the option keys that tune them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture_options.h"
#include "jpeg_decode.h"
#include "png_decode.h"
#include "still/jpeg_writer.h"
#include "still/png_writer.h"
#include "still/screenshot.h"
#include "temp_dir.h"

using kavrix_test::decode_jpeg;
using kavrix_test::decode_png;
using kavrix_test::list_png_chunks;
using kavrix_test::read_file;
using kavrix_test::TempDir;

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// A picture made like a screen: a flat background, a gradient band, flat
// coloured blocks and dark strokes like text, different on every row so that
// the filter's row above matters. Smooth enough for JPEG to keep it close.
Rgb screen_like(int x, int y) {
  if (y % 40 < 12) return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 200};  // gradient
  // Blocks are 32 by 40 pixels and the sum of their column and row picks the colour, so neighbours
  // differ. The pixel (16, 20) has sum 0 and lies below the gradient rows, hence red; the JPEG
  // test samples that one.
  if ((x / 32 + y / 40) % 3 == 0) return {200, 40, 30};                          // red block
  if ((x / 32 + y / 40) % 3 == 1) return {30, 160, 60};                          // green block
  if (y % 40 > 20 && y % 40 < 30 && x % 7 < 3) return {20, 20, 30};                // strokes
  return {240, 240, 236};
}

// w x h pixels `stride` bytes apart, in BGRA or RGBA order, with an alpha
// that changes along the row (alpha_base + x).
std::vector<uint8_t> make_pixels(int w, int h, int stride, bool bgra, int alpha_base = 7) {
  // Padding bytes keep the value EE, so a writer that took them for pixels would give a picture
  // that fails the comparison.
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = screen_like(x, y);
      uint8_t* p = &px[static_cast<size_t>(y) * stride + x * 4];
      p[0] = bgra ? c.b : c.r;
      p[1] = c.g;
      p[2] = bgra ? c.r : c.b;
      // The alpha wraps after 255: with base 7, column 249 gets 0. A wide enough row thus holds
      // both transparent and solid pixels.
      p[3] = static_cast<uint8_t>(alpha_base + x);
    }
  }
  return px;
}

// Noise, which deflate cannot shrink: libdeflate then writes stored blocks,
// whose byte alignment the joining of parts must keep.
std::vector<uint8_t> make_noise(int h, int stride) {
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h);
  // A fixed start gives the same noise on each run. The multiplication wraps modulo 2^32, and the
  // byte comes from bits 16 to 23 because the low bits of such a generator repeat after few steps.
  uint32_t s = 12345;
  for (auto& b : px) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 16);
  }
  return px;
}

// Every decoded pixel against the source pixels; alpha 255 when `opaque`.
void expect_png_pixels(const std::string& path, const std::vector<uint8_t>& px, int w, int h,
                       int stride, bool bgra, bool opaque) {
  const kavrix_test::DecodedPng png = decode_png(path);
  // The asserts leave this function before the loops index the decoded pixels by w and h. They do
  // not stop the caller, which goes on to its own checks.
  ASSERT_TRUE(png.ok) << png.error;
  ASSERT_EQ(png.width, static_cast<uint32_t>(w));
  ASSERT_EQ(png.height, static_cast<uint32_t>(h));
  int64_t wrong = 0;
  std::string first;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* src = &px[static_cast<size_t>(y) * stride + x * 4];
      // The decoded picture is in RGBA order whatever the source order was, so blue and red change
      // places for a BGRA source.
      const uint8_t want[4] = {bgra ? src[2] : src[0], src[1], bgra ? src[0] : src[2],
                               opaque ? uint8_t{255} : src[3]};
      const uint8_t* got = &png.rgba[(static_cast<size_t>(y) * w + x) * 4];
      if (std::memcmp(got, want, 4) != 0) {
        if (wrong++ == 0) {
          first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " +
                  std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                  std::to_string(got[2]) + " " + std::to_string(got[3]);
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first wrong pixel " << first;
}

int colour_type(const std::string& path) {
  // The colour type is byte 25 of a PNG: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // 4 of width, 4 of height and 1 of bit depth come first. The value 2 is RGB and 6 is RGBA; -1
  // means the file is too short to have one.
  const std::vector<uint8_t> bytes = read_file(path);
  return bytes.size() > 25 ? bytes[25] : -1;
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct PngCase {
  const char* name;
  int w, h;
  int stride_pad;  // bytes between rows beyond w * 4
  bool bgra, opaque;
  int level;
  int64_t max_idat;  // 0: PNG's limit
  int parts = 0;     // compressed at once; 0: by size
  bool noise = false;
};

// Writes each case, decodes it with libpng and checks pixels, colour type
// and chunks.
void check_png_cases(const std::vector<PngCase>& cases) {
  TempDir dir;
  for (const PngCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 ", level " + std::to_string(c.level) + ", parts " + std::to_string(c.parts));
    const int stride = c.w * 4 + c.stride_pad;
    const std::vector<uint8_t> px =
        c.noise ? make_noise(c.h, stride) : make_pixels(c.w, c.h, stride, c.bgra);
    kavrix::PngWriteOptions options;
    options.opaque = c.opaque;
    options.level = c.level;
    options.deflate_parts = c.parts;
    if (c.max_idat > 0) options.max_idat_length = c.max_idat;
    const std::string path = dir.file("c.png");
    // The cases share one file name, so each write must replace the file before it. A failed write
    // returns from here and the remaining cases are not run.
    ASSERT_EQ(kavrix::write_png_internal(path.c_str(), c.w, c.h, px.data(), stride, c.bgra,
                                         options),
              kavrix::kStillOk);
    expect_png_pixels(path, px, c.w, c.h, stride, c.bgra, c.opaque);
    EXPECT_EQ(colour_type(path), c.opaque ? 2 : 6) << "RGB exactly when opaque";
    const auto chunks = list_png_chunks(path);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    size_t idats = 0;
    for (const auto& chunk : chunks) {
      if (chunk.type != "IDAT") continue;
      ++idats;
      if (c.max_idat > 0) {
        EXPECT_LE(chunk.length, c.max_idat);
      }
    }
    EXPECT_EQ(idats + 2, chunks.size()) << "IHDR, IDAT..., IEND and nothing else";
    if (c.max_idat > 0) {
      // A small limit must have produced several chunks; without this count a stream that fits in
      // one would pass without testing the split.
      EXPECT_GT(idats, 3u);
    }
  }
}

TEST(CompressedPng, DecodesToThePixelsAtEveryLevelOrderAndWidth) {
  std::vector<PngCase> cases;
  // Every level, at a width whose rows end in a part of a vector step.
  for (int level = 1; level <= 9; ++level) {
    // 333 pixels are 41 steps of eight with five left over.
    cases.push_back({"each level, opaque BGRA", 333, 77, 0, true, true, level, 0});
    cases.push_back({"each level, RGBA with alpha", 333, 77, 0, false, false, level, 0});
  }
  // Widths around the eight pixels a vector step takes, in both layouts.
  for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33}) {
    cases.push_back({"narrow, opaque (RGB rows)", w, 5, 0, true, true, 1, 0});
    cases.push_back({"narrow, alpha (RGBA rows)", w, 5, 0, true, false, 1, 0});
    cases.push_back({"narrow, RGBA source, opaque", w, 3, 0, false, true, 1, 0});
  }
  // A picture of one row has no row above to filter against, and one of a single column has no
  // pixel to the left.
  cases.push_back({"one pixel", 1, 1, 0, true, true, 6, 0});
  cases.push_back({"one row", 500, 1, 0, true, false, 6, 0});
  cases.push_back({"one column", 1, 300, 0, false, true, 6, 0});
  cases.push_back({"rows with padding between them", 100, 60, 12, true, true, 1, 0});
  cases.push_back({"padding, with alpha", 100, 60, 20, false, false, 3, 0});
  cases.push_back({"stream split over many IDAT chunks", 200, 150, 0, true, true, 1, 100});
  cases.push_back({"full HD", 1920, 1080, 0, true, true, 1, 0});
  cases.push_back({"full HD noise", 1920, 1080, 0, true, true, 1, 0, 0, true});
  check_png_cases(cases);
}

// The parts run on threads of their own (also under ThreadSanitizer, which
// picks this test by its name).
TEST(CompressedPng, PartsCompressedOnThreadsJoinIntoOneStream) {
  std::vector<PngCase> cases;
  // Parts compressed at once and joined into one stream.
  for (int level = 1; level <= 9; ++level) {
    // 77 rows in three parts end after rows 25, 51 and 77, so the parts differ in height. The
    // first row of a later part still belongs to the same picture, and its filter may refer to the
    // last row of the part before.
    cases.push_back({"three parts at each level", 333, 77, 0, true, true, level, 0, 3});
  }
  for (int parts : {2, 4, 7}) {
    cases.push_back({"parts, alpha", 101, 40, 0, false, false, 1, 0, parts});
    cases.push_back({"parts of noise (stored blocks)", 300, 200, 0, true, false, 1, 0, parts,
                     true});
    cases.push_back({"parts of noise, level 9", 300, 100, 0, true, true, 9, 0, parts, true});
    cases.push_back({"parts, IDAT chunks of 100 bytes", 200, 150, 0, true, true, 1, 100, parts});
  }
  // Eight parts are asked for but there are three rows to share; the file must decode all the
  // same.
  cases.push_back({"more parts than rows", 50, 3, 0, true, true, 1, 0, 8});
  cases.push_back({"one row per part", 64, 4, 0, true, true, 5, 0, 4});
  check_png_cases(cases);
}

TEST(CompressedPng, LevelZeroOrOutOfRangeKeepsTheStoredBytes) {
  TempDir dir;
  const int w = 300, h = 200;
  const std::vector<uint8_t> px = make_pixels(w, h, w * 4, true);
  // No level is set here, and the comparison with level 0 below shows that the default gives the
  // same stored file.
  kavrix::PngWriteOptions stored;
  stored.opaque = true;
  const std::string reference = dir.file("stored.png");
  ASSERT_EQ(kavrix::write_png_internal(reference.c_str(), w, h, px.data(), 0, 1, stored), 0);
  const std::vector<uint8_t> want = read_file(reference);
  // Stored files stay RGBA although opaque was asked for; the three-byte form comes with
  // compression.
  EXPECT_EQ(colour_type(reference), 6);
  // Values outside 1 to 9 are not clamped: 10 gives the stored file, not level 9.
  for (int level : {0, -1, 10, 1000}) {
    SCOPED_TRACE("level " + std::to_string(level));
    kavrix::PngWriteOptions o = stored;
    o.level = level;
    const std::string path = dir.file("l.png");
    ASSERT_EQ(kavrix::write_png_internal(path.c_str(), w, h, px.data(), 0, 1, o), 0);
    EXPECT_EQ(read_file(path), want);
  }
}

TEST(CompressedPng, CompressesAScreenLikePicture) {
  TempDir dir;
  const int w = 1280, h = 720;
  const std::vector<uint8_t> px = make_pixels(w, h, w * 4, true);
  auto size_at = [&](int level) {
    kavrix::PngWriteOptions o;
    o.opaque = true;
    o.level = level;
    const std::string path = dir.file("s" + std::to_string(level) + ".png");
    EXPECT_EQ(kavrix::write_png_internal(path.c_str(), w, h, px.data(), 0, 1, o), 0);
    return file_size(path);
  };
  const int64_t stored = size_at(0);
  for (int level = 1; level <= 9; ++level) {
    // The pixels alone are 1280 * 720 * 4 = 3686400 bytes, so each level has to stay within about
    // 184 KB. Multiplying instead of dividing avoids rounding.
    EXPECT_LT(size_at(level) * 20, stored) << "level " << level << " against the stored file";
  }
}

// The image data made apart from the file, with its rows arriving while the
// parts wait for them (as a screenshot read in bands does), gives the very
// bytes of the file written at once; each part asks once, for the end of
// its rows. A picture abandoned part-way returns and writes nothing.
TEST(CompressedPng, ImageDataMadeApartFromTheFileIsTheSameFile) {
  TempDir dir;
  const int w = 600, h = 257;
  const std::vector<uint8_t> px = make_pixels(w, h, w * 4 + 12, true);
  struct Case {
    int level, parts;
    bool opaque;
  };
  for (const Case c : {Case{1, 0, true}, Case{1, 5, true}, Case{6, 3, false}, Case{9, 8, true}}) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", parts " + std::to_string(c.parts));
    kavrix::PngWriteOptions o;
    o.level = c.level;
    o.opaque = c.opaque;
    o.deflate_parts = c.parts;
    // Asked beforehand with the same size and options, because the feeder has to stop on the same
    // boundaries as the parts. With 0 in the options the size decides, and the answer just has to
    // be at least 1.
    const int parts = kavrix::png_deflate_parts(w, h, o);
    ASSERT_GE(parts, 1);
    if (c.parts > 0) {
      EXPECT_EQ(parts, c.parts);
    }
    const std::string whole = dir.file("whole.png"), apart = dir.file("apart.png");
    ASSERT_EQ(kavrix::write_png_internal(whole.c_str(), w, h, px.data(), w * 4 + 12, 1, o), 0);

    // Rows come in from another thread, one part's rows at a time.
    std::mutex m;
    std::condition_variable cv;
    // Both this and the list of asks are guarded by m, since the parts call back from their own
    // threads.
    int32_t arrived = 0;
    std::vector<int32_t> asked;
    std::thread feeder([&] {
      for (int i = 1; i <= parts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(m);
        // The product is made in 64 bits before dividing. With five parts the steps are 51, 102,
        // 154, 205 and 257, ending exactly on h.
        arrived = static_cast<int32_t>(int64_t{h} * i / parts);
        // The waiting parts want different row counts, so all are woken; waking one might pick a
        // part whose rows are still missing.
        cv.notify_all();
      }
    });
    kavrix::PngImageData data;
    const int rc = kavrix::compress_png(
        w, h, px.data(), w * 4 + 12, 1, o,
        [&](int32_t rows) {
          std::unique_lock<std::mutex> lock(m);
          asked.push_back(rows);
          // The predicate also covers rows that arrived before this call, when no further notice
          // might come.
          cv.wait(lock, [&] { return arrived >= rows; });
          return true;
        },
        &data);
    // Joined before the first assert, because returning with the thread still joinable would end
    // the program.
    feeder.join();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(kavrix::write_png_image_data(apart.c_str(), data), 0);
    EXPECT_TRUE(read_file(apart) == read_file(whole)) << "the files differ";
    // Threads ask in no fixed order, so the list is sorted before it is compared. Equal lists also
    // show that no part asked twice.
    std::sort(asked.begin(), asked.end());
    std::vector<int32_t> ends;
    for (int i = 1; i <= parts; ++i) ends.push_back(static_cast<int32_t>(int64_t{h} * i / parts));
    EXPECT_EQ(asked, ends);
  }

  kavrix::PngWriteOptions o;
  o.level = 1;
  o.deflate_parts = 4;
  kavrix::PngImageData data;
  // The callback takes no lock here, so the counter itself has to be atomic.
  std::atomic<int> asked{0};
  kavrix::compress_png(w, h, px.data(), 0, 1, o,
                       [&](int32_t rows) {
                         ++asked;
                         // h / 4 is 64, the end of the first part; the others ask for 128, 192 and
                         // 257 and are refused. The count of four shows that one refusal does not
                         // keep the remaining parts from asking.
                         return rows <= h / 4;  // only the first part's rows came
                       },
                       &data);
  EXPECT_EQ(asked.load(), 4);
  o.level = 0;
  // Level 0 has no compressed image data to make, so this entry refuses it where the file writer
  // stores the pixels.
  EXPECT_EQ(kavrix::compress_png(w, h, px.data(), 0, 1, o, {}, &data), kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::png_deflate_parts(w, h, o), 1);
}

TEST(CompressedPng, FailuresGiveTheWritersCodes) {
  TempDir dir;
  const std::vector<uint8_t> px = make_pixels(8, 8, 32, true);
  kavrix::PngWriteOptions o;
  o.level = 1;
  o.opaque = true;
  const std::string ok_path = dir.file("x.png");
  EXPECT_EQ(kavrix::write_png_internal(nullptr, 8, 8, px.data(), 0, 1, o), kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::write_png_internal(ok_path.c_str(), 0, 8, px.data(), 0, 1, o),
            kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::write_png_internal(ok_path.c_str(), 8, 8, nullptr, 0, 1, o),
            kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::write_png_internal(dir.file("missing/x.png").c_str(), 8, 8, px.data(), 0, 1,
                                       o),
            kavrix::kStillCannotCreate);
  // Opening this device works but writing to it fails as on a full disk, which separates a failed
  // write from a failed create. Systems without it skip the check.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(kavrix::write_png_internal("/dev/full", 8, 8, px.data(), 0, 1, o),
              kavrix::kStillWriteFailed);
  }
}

// A JPEG of the picture, decoded, against the picture.
kavrix_test::JpegError jpeg_error_of(const kavrix_test::DecodedJpeg& jpeg) {
  return kavrix_test::jpeg_error(jpeg, [](int x, int y, uint8_t* rgb) {
    const Rgb c = screen_like(x, y);
    rgb[0] = c.r;
    rgb[1] = c.g;
    rgb[2] = c.b;
  });
}

struct JpegCase {
  int quality;
  // Mean absolute difference per channel. The colour is kept at half
  // resolution (4:2:0), which blurs the picture's sharp colour edges even at
  // quality 100; a wrong channel order or a shifted row gives tens.
  double max_mean_error;
};

TEST(Jpeg, DecodesCloseToThePixelsAtEachQualityInEitherOrder) {
  TempDir dir;
  // 321 is 20 blocks and 1 pixel, 203 is 12 blocks and 11 rows, so the encoder has to fill up
  // blocks at the right and lower edges.
  const int w = 321, h = 203;  // neither a multiple of the 16-pixel blocks
  // Qualities must fall from row to row, since the size check below expects each file to be
  // smaller than the one before.
  const JpegCase cases[] = {{100, 4.0}, {90, 4.5}, {50, 8.0}, {1, 40.0}};
  int64_t smaller = 0;
  for (const JpegCase& c : cases) {
    for (bool bgra : {true, false}) {
      SCOPED_TRACE("quality " + std::to_string(c.quality) + (bgra ? ", BGRA" : ", RGBA"));
      const std::vector<uint8_t> px = make_pixels(w, h, w * 4 + 8, bgra);
      const std::string path = dir.file("q.jpg");
      ASSERT_EQ(kavrix::write_jpeg(path.c_str(), w, h, px.data(), w * 4 + 8, bgra, c.quality),
                kavrix::kStillOk);
      const kavrix_test::DecodedJpeg jpeg = decode_jpeg(path);
      ASSERT_TRUE(jpeg.ok) << jpeg.error;
      EXPECT_EQ(jpeg.width, static_cast<uint32_t>(w));
      EXPECT_EQ(jpeg.height, static_cast<uint32_t>(h));
      EXPECT_EQ(jpeg.components, 3);
      const kavrix_test::JpegError e = jpeg_error_of(jpeg);
      EXPECT_LT(e.mean, c.max_mean_error) << "max " << e.max;
      // A flat red block far from any edge stays red (channel order).
      const uint8_t* red = &jpeg.rgb[(static_cast<size_t>(20) * w + 16) * 3];
      // Swapped channels would give about 30 in red and 200 in blue. Quality 1 is left out because
      // its losses can exceed the margin of 6.
      if (c.quality >= 50) {
        EXPECT_NEAR(red[0], 200, 6);
        EXPECT_NEAR(red[2], 30, 6);
      }
    }
    // Lower quality, smaller file.
    const int64_t size = file_size(dir.file("q.jpg"));
    // The file left here is the RGBA one, written last. The first quality has nothing to compare
    // with.
    if (smaller > 0) {
      EXPECT_LT(size, smaller) << "quality " << c.quality;
    }
    smaller = size;
  }
}

TEST(Jpeg, TheFourthByteIsNeverReadAndBadQualitiesMeanTheDefault) {
  TempDir dir;
  const int w = 64, h = 48;
  const std::string reference = dir.file("ref.jpg");
  const std::vector<uint8_t> a = make_pixels(w, h, w * 4, true, 0);
  ASSERT_EQ(kavrix::write_jpeg(reference.c_str(), w, h, a.data(), 0, 1, 90), 0);
  const std::vector<uint8_t> want = read_file(reference);
  ASSERT_GT(want.size(), 4u);
  EXPECT_EQ(want[0], 0xFF);
  EXPECT_EQ(want[1], 0xD8);
  // The same picture with the alpha starting at 99 instead of 0, so the buffers differ in the
  // fourth bytes and nowhere else.
  const std::vector<uint8_t> other_alpha = make_pixels(w, h, w * 4, true, 99);
  const std::string path = dir.file("b.jpg");
  ASSERT_EQ(kavrix::write_jpeg(path.c_str(), w, h, other_alpha.data(), 0, 1, 90), 0);
  EXPECT_EQ(read_file(path), want) << "a different fourth byte changed the file";
  // Out of range means 90, not the nearest limit: 101 gives the bytes of 90 rather than those of
  // 100.
  for (int quality : {0, 101, -5}) {
    ASSERT_EQ(kavrix::write_jpeg(path.c_str(), w, h, a.data(), 0, 1, quality), 0);
    EXPECT_EQ(read_file(path), want) << "quality " << quality;
  }
}

// A JPEG made in memory while its rows arrive one band at a time is the
// file write_jpeg writes; one abandoned part-way gives no bytes.
TEST(Jpeg, MadeApartFromTheFileItIsTheSameFile) {
  TempDir dir;
  const int w = 700, h = 333;
  const std::vector<uint8_t> px = make_pixels(w, h, w * 4 + 8, true);
  for (int quality : {90, 25}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const std::string whole = dir.file("whole.jpg"), apart = dir.file("apart.jpg");
    ASSERT_EQ(kavrix::write_jpeg(whole.c_str(), w, h, px.data(), w * 4 + 8, 1, quality), 0);
    std::mutex m;
    std::condition_variable cv;
    int32_t arrived = 0;
    std::thread feeder([&] {
      for (int i = 1; i <= 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(m);
        arrived = h * i / 5;
        cv.notify_all();
      }
    });
    int32_t last_asked = 0;
    bool in_order = true;
    kavrix::JpegImageData data;
    const int rc = kavrix::compress_jpeg(w, h, px.data(), w * 4 + 8, 1, quality,
                                         [&](int32_t rows) {
                                           // Unlike the PNG parts, the encoder asks for one more
                                           // row each time, from 1 up to h. These two variables
                                           // are touched outside the lock, which works as long as
                                           // the calls come one after another.
                                           in_order = in_order && rows == last_asked + 1;
                                           last_asked = rows;
                                           std::unique_lock<std::mutex> lock(m);
                                           cv.wait(lock, [&] { return arrived >= rows; });
                                           return true;
                                         },
                                         &data);
    feeder.join();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(last_asked, h);
    ASSERT_EQ(kavrix::write_jpeg_data(apart.c_str(), data), 0);
    EXPECT_TRUE(read_file(apart) == read_file(whole)) << "the files differ";
  }
  kavrix::JpegImageData data;
  // Rows 1 to 99 are granted and the request for 100 is refused, which ends the encoding.
  EXPECT_EQ(kavrix::compress_jpeg(w, h, px.data(), 0, 1, 90, [](int32_t rows) { return rows < 100; },
                                  &data),
            kavrix::kStillBadArgument);
  EXPECT_EQ(data.bytes, nullptr);
  EXPECT_EQ(kavrix::write_jpeg_data(dir.file("none.jpg").c_str(), data), kavrix::kStillBadArgument);
}

TEST(Jpeg, FailuresGiveTheWritersCodes) {
  TempDir dir;
  const std::vector<uint8_t> px = make_pixels(300, 300, 1200, true);
  const std::string path = dir.file("x.jpg");
  EXPECT_EQ(kavrix::write_jpeg(nullptr, 8, 8, px.data(), 0, 1, 90), kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::write_jpeg(path.c_str(), 8, -1, px.data(), 0, 1, 90),
            kavrix::kStillBadArgument);
  EXPECT_EQ(kavrix::write_jpeg(path.c_str(), 8, 8, nullptr, 0, 1, 90), kavrix::kStillBadArgument);
  // The size fields of a JPEG have 16 bits, so 65535 is the most they can state. The row's 280000
  // bytes lie within the 360000 of the buffer, so the refusal rests on the width alone.
  EXPECT_EQ(kavrix::write_jpeg(path.c_str(), 70000, 1, px.data(), 0, 1, 90),
            kavrix::kStillBadArgument)
      << "wider than JPEG allows";
  EXPECT_EQ(kavrix::write_jpeg(dir.file("missing/x.jpg").c_str(), 8, 8, px.data(), 0, 1, 90),
            kavrix::kStillCannotCreate);
  // A plain open for writing waits on a FIFO until something reads it; the writer has to refuse
  // instead of hanging.
  ASSERT_EQ(mkfifo(dir.file("fifo.jpg").c_str(), 0600), 0);
  EXPECT_EQ(kavrix::write_jpeg(dir.file("fifo.jpg").c_str(), 8, 8, px.data(), 0, 1, 90),
            kavrix::kStillCannotCreate);
  // A refused write ends the encoder from inside its output callback.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(kavrix::write_jpeg("/dev/full", 300, 300, px.data(), 0, 1, 100),
              kavrix::kStillWriteFailed);
  }
  // An existing longer file is cut to the new JPEG.
  const std::vector<uint8_t> junk(100000, 0x55);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  // The stride of 1200 takes the top left 8 by 8 pixels of the larger picture. Bytes left from the
  // 100000 written before would keep the size above the limit.
  ASSERT_EQ(kavrix::write_jpeg(path.c_str(), 8, 8, px.data(), 1200, 1, 90), 0);
  EXPECT_LT(file_size(path), 2000);
  EXPECT_TRUE(decode_jpeg(path).ok);
}

TEST(StillFormat, JpegIsChosenByTheLastExtensionInAnyCase) {
  // The dot matters: .jpg counts though nothing precedes it, jpg does not. A dot in a directory
  // name is ignored, and the ending after the last dot decides, so shot.jpg.png is no JPEG.
  const struct {
    const char* path;
    bool jpeg;
  } cases[] = {
      {"shot.jpg", true},      {"shot.jpeg", true},     {"SHOT.JPG", true},
      {"a.JpEg", true},        {"/tmp/x/y.jpg", true},  {".jpg", true},
      {"shot.png", false},     {"shot.jpg.png", false}, {"shot.png.jpg", true},
      {"shot.jpgx", false},    {"shot.jpe", false},     {"jpg", false},
      {"dir.jpg/shot", false}, {"dir.jpg/shot.png", false}, {"shot.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavrix::names_jpeg(c.path), c.jpeg) << c.path;
  }
  EXPECT_FALSE(kavrix::names_jpeg(nullptr));
}

TEST(StillFormat, OptionKeysTakeIntegersInRangeAndLeaveTheRest) {
  // Values out of range give the default and are not clamped: 101 becomes 90, not 100. Numbers
  // written as 1.0 or 5e1 are refused even though they are whole. 4294967299 is 2^32 + 3 and is
  // read as 3, so the range applies to what is left after that cut.
  const struct {
    const char* json;
    int32_t png_level, quality;
  } cases[] = {
      {nullptr, 0, 90},
      {"{}", 0, 90},
      {R"({"png_level":1})", 1, 90},
      {R"({"png_level":9,"quality":1})", 9, 1},
      {R"({"png_level":0,"quality":100})", 0, 100},
      {R"({"png_level":10,"quality":101})", 0, 90},
      {R"({"png_level":-1,"quality":0})", 0, 90},
      {R"({"png_level":"1","quality":"50"})", 0, 90},
      {R"({"png_level":1.0,"quality":5e1})", 0, 90},
      {R"({"png_level":true,"quality":null})", 0, 90},
      {R"({"png_level":4294967299,"quality":4294967346})", 3, 50},  // low 32 bits
      {R"({"png_level":2,"png_level":5})", 2, 90},                  // the first decides
      {R"({"PNG_LEVEL":2,"Quality":50})", 0, 90},
      {R"({"png_level":3,})", 0, 90},  // not JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "null");
    kavrix::CaptureOptions o;
    // The struct is filled with a pattern first, so a checked member that parse_options() leaves
    // unset shows up as a value far from its default.
    std::memset(&o, 0x5A, sizeof o);
    kavrix::parse_options(c.json, &o);
    EXPECT_EQ(o.png_level, c.png_level);
    EXPECT_EQ(o.quality, c.quality);
    EXPECT_EQ(o.fps, 30) << "other keys keep their defaults";
    EXPECT_EQ(o.display_index, 0);
  }
}

}  // namespace
