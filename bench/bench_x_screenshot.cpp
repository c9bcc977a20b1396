// Screenshots of the X screen that DISPLAY names, through kavrix_screenshot,
// beside the bare grab of the same rectangle: one connection opened before
// the loop, then per shot one XGetImage of the root window and a copy of its
// rows into a packed buffer. The difference is what the library adds: its
// own connection per call, the screen query and the PNG file. A second bare
// grab goes through MIT-SHM (one segment attached before the loop, one
// XShmGetImage and the same copy per shot): the floor of any grab.
//
// Wall time (the X server works for every grab). PNG files go to $TMPDIR
// (else /tmp). Needs a server: bench/run starts one with a changing picture.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavrix.h"

namespace {

std::string bench_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kavrix-bench-" + std::to_string(getpid()) +
         "-" + name;
}

// Arguments: x, y, w, h; a width of 0 means the whole screen (options null).
void BM_kavrix_screenshot(benchmark::State& state) {
  std::string options;
  if (state.range(2) > 0) {
    options = "{\"region\":{\"x\":" + std::to_string(state.range(0)) +
              ",\"y\":" + std::to_string(state.range(1)) +
              ",\"w\":" + std::to_string(state.range(2)) +
              ",\"h\":" + std::to_string(state.range(3)) + "}}";
  }
  const std::string path = bench_path("shot.png");
  for (auto _ : state) {
    if (kavrix_screenshot(path.c_str(), options.empty() ? nullptr : options.c_str(), nullptr) !=
        0) {
      state.SkipWithError(kavrix_last_error());
      break;
    }
  }
  unlink(path.c_str());
}

void BM_bare_grab(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X server");
    for (auto _ : state) {
    }
    return;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  int x = int(state.range(0)), y = int(state.range(1)), w = int(state.range(2)),
      h = int(state.range(3));
  if (w <= 0) {
    x = y = 0;
    w = DisplayWidth(d, screen);
    h = DisplayHeight(d, screen);
  }
  std::vector<uint8_t> buffer(size_t(w) * h * 4);
  for (auto _ : state) {
    XImage* image = XGetImage(d, root, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image) {
      state.SkipWithError("XGetImage failed");
      break;
    }
    for (int r = 0; r < h; ++r) {
      std::memcpy(&buffer[size_t(r) * w * 4], image->data + size_t(r) * image->bytes_per_line,
                  size_t(w) * 4);
    }
    XDestroyImage(image);
    benchmark::DoNotOptimize(buffer.data());
  }
  XCloseDisplay(d);
}

void BM_bare_shm_grab(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d || !XShmQueryExtension(d)) {
    state.SkipWithError(d ? "no MIT-SHM" : "no X server");
    for (auto _ : state) {
    }
    if (d) XCloseDisplay(d);
    return;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  int x = int(state.range(0)), y = int(state.range(1)), w = int(state.range(2)),
      h = int(state.range(3));
  if (w <= 0) {
    x = y = 0;
    w = DisplayWidth(d, screen);
    h = DisplayHeight(d, screen);
  }
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                                  ZPixmap, nullptr, &info, unsigned(w), unsigned(h));
  if (image) info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
  void* at = image && info.shmid >= 0 ? shmat(info.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (info.shmid >= 0) shmctl(info.shmid, IPC_RMID, nullptr);
  bool attached = false;
  if (at != reinterpret_cast<void*>(-1)) {
    info.shmaddr = image->data = static_cast<char*>(at);
    info.readOnly = False;
    attached = XShmAttach(d, &info) && XSync(d, False);
  }
  std::vector<uint8_t> buffer(size_t(w) * h * 4);
  if (!attached) {
    state.SkipWithError("no shared memory segment");
    for (auto _ : state) {
    }
  } else {
    for (auto _ : state) {
      if (!XShmGetImage(d, root, image, x, y, AllPlanes)) {
        state.SkipWithError("XShmGetImage failed");
        break;
      }
      for (int r = 0; r < h; ++r) {
        std::memcpy(&buffer[size_t(r) * w * 4], image->data + size_t(r) * image->bytes_per_line,
                    size_t(w) * 4);
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    XShmDetach(d, &info);
    XSync(d, False);
  }
  if (at != reinterpret_cast<void*>(-1)) shmdt(at);
  if (image) {
    image->data = nullptr;
    XDestroyImage(image);
  }
  XCloseDisplay(d);
}

}  // namespace

BENCHMARK(BM_kavrix_screenshot)
    ->ArgNames({"x", "y", "w", "h"})
    ->Args({0, 0, 0, 0})
    ->Args({100, 100, 640, 480})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_grab)
    ->ArgNames({"x", "y", "w", "h"})
    ->Args({0, 0, 0, 0})
    ->Args({100, 100, 640, 480})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_bare_shm_grab)
    ->ArgNames({"x", "y", "w", "h"})
    ->Args({0, 0, 0, 0})
    ->Args({100, 100, 640, 480})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
