// Throughput of the PNG encoder and of a headless screenshot, beside libpng
// at the settings screenshot tools use (zlib level 1 and level 0, no filter)
// and beside a plain copy of the same bytes, the bound for any encoder that
// has to touch every pixel once. Files go to $TMPDIR (else /tmp); bench/run
// points it at /dev/shm so that no disk is timed.
#include <benchmark/benchmark.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavrix.h"

namespace {

// The process id in the name keeps runs that share a directory from overwriting each other's
// files. An empty TMPDIR counts as unset.
std::string bench_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kavrix-bench-" + std::to_string(getpid()) +
         "-" + name;
}

std::vector<uint8_t> screen_like(int w, int h) {
  // Flat areas with some detail, roughly what a desktop holds.
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // Tiles of 40x30 pixels, one in five along a row with detail: x 0 to 39 at y 0 gives 0, so
      // detail; x 40 gives 1, so flat until x 200.
      const bool detail = ((x / 40 + y / 30) % 5) == 0;
      // The cast wraps modulo 256: x 200, y 0 gives 1400, stored as 120.
      p[0] = detail ? uint8_t(x * 7 + y) : 0xF0;
      p[1] = detail ? uint8_t(y * 3) : 0xF0;
      p[2] = detail ? uint8_t(x ^ y) : 0xF0;
      p[3] = 255;
    }
  }
  return px;
}

void set_bytes(benchmark::State& state, int w, int h) {
  // Widening comes first so the whole product is 64-bit: a 3840x2160 frame is 33177600 bytes, and
  // 65 iterations would already overflow a 32-bit int.
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
  state.counters["MPix/s"] =
      benchmark::Counter(double(w) * h * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_write_png_bgra(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto px = screen_like(w, h);
  const std::string path = bench_path("kavrix.png");
  for (auto _ : state) {
    if (write_png_bgra(path.c_str(), w, h, px.data(), 0) != 0) state.SkipWithError("write failed");
  }
  set_bytes(state, w, h);
  unlink(path.c_str());
}

void libpng_write(const char* path, int w, int h, const uint8_t* px, int level) {
  FILE* f = std::fopen(path, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back here with a nonzero value, which skips the writing and falls through
  // to the cleanup below. The benchmark is not told of it.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_compression_level(png, level);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The pixels are in BGRA order while the header declares RGBA, so libpng swaps red and blue in
    // each row; that swap is part of the measured time.
    png_set_bgr(png);
    for (int y = 0; y < h; ++y) png_write_row(png, px + size_t(y) * w * 4);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void BM_libpng(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), level = int(state.range(2));
  auto px = screen_like(w, h);
  const std::string path = bench_path("libpng.png");
  for (auto _ : state) libpng_write(path.c_str(), w, h, px.data(), level);
  set_bytes(state, w, h);
  unlink(path.c_str());
}

void BM_memcpy(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto px = screen_like(w, h);
  // Allocated and filled before the loop, so the first touch of these pages is not timed.
  std::vector<uint8_t> copy(px.size(), 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), px.data(), px.size());
    // This and the clobber below make the copied bytes count as used; without them the compiler
    // could drop the memcpy.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, w, h);
}

void BM_headless_screenshot(benchmark::State& state) {
  // This changes the environment of the whole process and is not undone, so benchmarks that run
  // later have no DISPLAY either.
  unsetenv("DISPLAY");
  const std::string path = bench_path("shot.png");
  for (auto _ : state) {
    if (kavrix_screenshot(path.c_str(), nullptr, nullptr) != 0) state.SkipWithError("failed");
  }
  // The size is fixed here, not read from a report, so the rates hold only while the headless
  // image is 1920x1080.
  set_bytes(state, 1920, 1080);
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_write_png_bgra)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libpng)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_headless_screenshot)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
