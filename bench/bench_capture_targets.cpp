// What the pointer and window capture cost per recorded frame, on the
// screen that DISPLAY names:
//
//   bench_capture_targets [FRAMES [WxH]]
//
// Times, as medians in microseconds over FRAMES frames (default 300) of a
// WxH rectangle (default 1920x1080) at the top left:
//   grab             the screen grab alone (PictureSource, no pointer)
//   grab_cursor      the same with the pointer drawn in (its image cached)
//   cursor_draw      the pointer alone: the position's round trip and the blend
//   cursor_refetch   asking for the image every frame instead (libXfixes'
//                    XFixesGetCursorImage, one round trip with the image)
//   window           a window of that size read through its Composite pixmap
// and the number of image fetches that the overlay made. Prints one JSON line.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "x11/cursor_overlay.h"
#include "x11/picture_source.h"
#include "x11/x_connection.h"

namespace {

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <typename F>
double median_us(int frames, F&& step) {
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) {
    const double start = now_us();
    step(i);
    t.push_back(now_us() - start);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int width = 1920, height = 1080;
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) return 2;

  kavrix::XConnectionPtr conn = kavrix::XConnection::open_for_worker();
  if (!conn) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  Display* d = conn->display();
  const Window root = DefaultRootWindow(d);
  // The pointer moves every frame, as a user's does.
  Display* host = XOpenDisplay(nullptr);
  if (!host) return 1;
  auto move = [&](int i) {
    XWarpPointer(host, None, DefaultRootWindow(host), 0, 0, 0, 0, 100 + i % 400, 100 + i % 300);
    XFlush(host);
  };

  kavrix::SourceSetup screen{root, 0, {0, 0, width, height}, false};
  kavrix::PictureSource plain(conn.get(), screen);
  const double grab = median_us(frames, [&](int i) {
    move(i);
    (void)plain.grab(i);
  });

  kavrix::SourceSetup with_cursor = screen;
  with_cursor.cursor = true;
  kavrix::PictureSource pointer(conn.get(), with_cursor);
  const double grab_cursor = median_us(frames, [&](int i) {
    move(i);
    (void)pointer.grab(i);
  });
  const long long fetches = pointer.cursor() ? pointer.cursor()->image_fetches() : -1;

  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  kavrix::CursorOverlay overlay(conn.get(), root, root);
  const double cursor_draw = median_us(frames, [&](int i) {
    move(i);
    overlay.draw(picture.data(), width * 4, width, height, 0, 0, false);
  });
  const double cursor_refetch = median_us(frames, [&](int i) {
    move(i);
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (image) XFree(image);
  });

  const Window window = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0,
                                            static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, 0, 0x336699);
  XMapWindow(host, window);
  XSync(host, False);
  kavrix::SourceSetup one_window{root, window, {0, 0, width, height}, false};
  kavrix::PictureSource win(conn.get(), one_window);
  const double window_us = median_us(frames, [&](int i) { (void)win.grab(i); });

  std::printf(
      "{\"frames\":%d,\"size\":\"%dx%d\",\"grab_us\":%.1f,\"grab_cursor_us\":%.1f,"
      "\"cursor_draw_us\":%.1f,\"cursor_refetch_us\":%.1f,\"image_fetches\":%lld,"
      "\"window_%s_us\":%.1f}\n",
      frames, width, height, grab, grab_cursor, cursor_draw, cursor_refetch, fetches,
      kavrix::window_method_name(win.window_method()), window_us);
  win.release_connection();
  XCloseDisplay(host);
  return 0;
}
