/* A changing picture for the capture benchmarks: a full-screen window with
 * detail everywhere (text-like glyph rows, noise panels, fine gradients,
 * icon grids), two sprites moving across it and a small panel whose every
 * pixel changes, repainted about 60 times a second until killed.
 *
 *   bench_x_scene [--still | --clock] [DISPLAY]
 *
 * --still paints the first picture and then leaves the screen alone (the
 * window stays until killed): a source that does not change between grabs.
 * --clock paints the first picture and then only a 200x40 clock in the top
 * right corner, once a second: a nearly idle desktop.
 * Prints "ready" on standard output once the first picture is on the
 * screen. The picture is the same on every run (fixed random seed). */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#define TILE_W 240
#define TILE_H 180
#define SPRITE_W 256
#define SPRITE_H 192
#define PANEL_W 320
#define PANEL_H 180
#define FRAME_NS 16666667L
#define CLOCK_W 200
#define CLOCK_H 40

static uint32_t rng_state = 0x2545F491u;

static uint32_t next_random(void) {
  uint32_t x = rng_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng_state = x;
  return x;
}

static unsigned long rgb(unsigned r, unsigned g, unsigned b) {
  return ((unsigned long)(r & 255) << 16) | ((unsigned long)(g & 255) << 8) | (b & 255);
}

/* Rows of 6 x 9 glyph cells, dark on light, with ragged line ends. */
static void paint_text_tile(XImage* im, int x0, int y0) {
  for (int y = 0; y < TILE_H; ++y)
    for (int x = 0; x < TILE_W; ++x) XPutPixel(im, x0 + x, y0 + y, rgb(250, 250, 246));
  for (int line = 0; line * 12 + 12 < TILE_H; ++line) {
    const int cells = 20 + (int)(next_random() % 18);
    for (int c = 0; c < cells && c * 6 + 6 < TILE_W; ++c) {
      const uint32_t bits = next_random();
      if ((bits & 15) == 0) continue; /* a space */
      for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 5; ++gx)
          if ((bits >> ((gy * 5 + gx) % 31)) & 1)
            XPutPixel(im, x0 + c * 6 + gx, y0 + line * 12 + 2 + gy, rgb(30, 30, 40));
    }
  }
}

static void paint_noise_tile(XImage* im, int x0, int y0) {
  for (int y = 0; y < TILE_H; ++y)
    for (int x = 0; x < TILE_W; ++x) {
      const uint32_t v = next_random();
      XPutPixel(im, x0 + x, y0 + y, rgb(v, v >> 8, v >> 16));
    }
}

/* A gradient under a one-pixel checker and thin grid lines. */
static void paint_gradient_tile(XImage* im, int x0, int y0, int seed) {
  for (int y = 0; y < TILE_H; ++y)
    for (int x = 0; x < TILE_W; ++x) {
      const int c = ((x + y) & 1) * 12;
      unsigned r = (unsigned)(x + seed * 37 + c), g = (unsigned)(y + seed * 11), b = (unsigned)(x + y + c);
      if (x % 24 == 0 || y % 18 == 0) r = g = b = 90;
      XPutPixel(im, x0 + x, y0 + y, rgb(r, g, b));
    }
}

/* Icons: small squares of solid colour with a border, on a mid-grey. */
static void paint_icon_tile(XImage* im, int x0, int y0) {
  for (int y = 0; y < TILE_H; ++y)
    for (int x = 0; x < TILE_W; ++x) XPutPixel(im, x0 + x, y0 + y, rgb(60, 63, 70));
  for (int iy = 0; iy + 30 <= TILE_H; iy += 30)
    for (int ix = 0; ix + 30 <= TILE_W; ix += 30) {
      const uint32_t v = next_random();
      for (int y = 3; y < 27; ++y)
        for (int x = 3; x < 27; ++x) {
          const int edge = x == 3 || y == 3 || x == 26 || y == 26;
          XPutPixel(im, x0 + ix + x, y0 + iy + y, edge ? rgb(220, 220, 220) : rgb(v, v >> 8, v >> 16));
        }
    }
}

static XImage* new_image(Display* d, int w, int h) {
  const int screen = DefaultScreen(d);
  XImage* im = XCreateImage(d, DefaultVisual(d, screen), (unsigned)DefaultDepth(d, screen), ZPixmap,
                            0, NULL, (unsigned)w, (unsigned)h, 32, 0);
  if (!im) return NULL;
  im->data = calloc((size_t)im->bytes_per_line, (size_t)h);
  if (!im->data) {
    XDestroyImage(im);
    return NULL;
  }
  return im;
}

static Pixmap image_pixmap(Display* d, Window w, GC gc, XImage* im) {
  const int screen = DefaultScreen(d);
  Pixmap p = XCreatePixmap(d, w, (unsigned)im->width, (unsigned)im->height,
                           (unsigned)DefaultDepth(d, screen));
  XPutImage(d, p, gc, im, 0, 0, 0, 0, (unsigned)im->width, (unsigned)im->height);
  return p;
}

static void paint_panel(XImage* im, int t) {
  for (int y = 0; y < PANEL_H; ++y)
    for (int x = 0; x < PANEL_W; ++x) {
      const unsigned v = (unsigned)((x * x + y * y) / 64 + t * 5);
      XPutPixel(im, x, y, rgb(v, (unsigned)(x + t * 3), (unsigned)(y * 2 - t) ^ (next_random() & 15)));
    }
}

struct sprite {
  int x, y, dx, dy;
};

static void move_sprite(struct sprite* s, int sw, int sh) {
  s->x += s->dx;
  s->y += s->dy;
  if (s->x < 0 || s->x + SPRITE_W > sw) {
    s->dx = -s->dx;
    s->x += 2 * s->dx;
  }
  if (s->y < 0 || s->y + SPRITE_H > sh) {
    s->dy = -s->dy;
    s->y += 2 * s->dy;
  }
}

static void add_ns(struct timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

/* The clock: the time of day on a dark panel at the top right, the seconds
 * also as a bar, so that every second changes the panel's pixels. */
static void paint_clock(Display* d, Window win, GC gc, int sw) {
  const int x0 = sw - CLOCK_W;
  const time_t t = time(NULL);
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  const int n = snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  XSetForeground(d, gc, rgb(24, 28, 36));
  XFillRectangle(d, win, gc, x0, 0, CLOCK_W, CLOCK_H);
  XSetForeground(d, gc, rgb(90, 160, 230));
  XFillRectangle(d, win, gc, x0 + 8, CLOCK_H - 8, (unsigned)((CLOCK_W - 16) * (tm.tm_sec + 1) / 60), 4);
  XSetForeground(d, gc, rgb(235, 235, 235));
  XDrawString(d, win, gc, x0 + 70, 20, text, n);
}

int main(int argc, char** argv) {
  int still = 0, clock_only = 0;
  while (argc > 1 && (strcmp(argv[1], "--still") == 0 || strcmp(argv[1], "--clock") == 0)) {
    if (strcmp(argv[1], "--still") == 0) still = 1;
    else clock_only = 1;
    --argc;
    ++argv;
  }
  Display* d = XOpenDisplay(argc > 1 ? argv[1] : NULL);
  if (!d) {
    fprintf(stderr, "bench_x_scene: cannot open display\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const int screen = DefaultScreen(d);
  const int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
  XSetWindowAttributes attrs;
  memset(&attrs, 0, sizeof attrs);
  attrs.override_redirect = True;
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, (unsigned)sw, (unsigned)sh, 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  GC gc = XCreateGC(d, win, 0, NULL);

  XImage* bg_image = new_image(d, sw, sh);
  XImage* sprite_image = new_image(d, SPRITE_W, SPRITE_H);
  XImage* panel = new_image(d, PANEL_W, PANEL_H);
  if (!bg_image || !sprite_image || !panel) {
    fprintf(stderr, "bench_x_scene: out of memory\n");
    return 1;
  }
  for (int ty = 0; ty * TILE_H < sh; ++ty)
    for (int tx = 0; tx * TILE_W < sw; ++tx) {
      if ((tx + 1) * TILE_W > sw || (ty + 1) * TILE_H > sh) continue;
      switch ((tx + ty * 3) % 4) {
        case 0: paint_text_tile(bg_image, tx * TILE_W, ty * TILE_H); break;
        case 1: paint_noise_tile(bg_image, tx * TILE_W, ty * TILE_H); break;
        case 2: paint_gradient_tile(bg_image, tx * TILE_W, ty * TILE_H, tx + ty); break;
        default: paint_icon_tile(bg_image, tx * TILE_W, ty * TILE_H); break;
      }
    }
  for (int y = 0; y < SPRITE_H; ++y)
    for (int x = 0; x < SPRITE_W; ++x) {
      const int dx = x - SPRITE_W / 2, dy = y - SPRITE_H / 2;
      const unsigned ring = (unsigned)((dx * dx + dy * dy) / 90);
      XPutPixel(sprite_image, x, y, rgb(ring * 40, 255 - ring * 25, (unsigned)(x ^ y)));
    }
  Pixmap bg = image_pixmap(d, win, gc, bg_image);
  Pixmap sprite_pixmap = image_pixmap(d, win, gc, sprite_image);
  XDestroyImage(bg_image);
  XDestroyImage(sprite_image);

  XMapRaised(d, win);
  XCopyArea(d, bg, win, gc, 0, 0, (unsigned)sw, (unsigned)sh, 0, 0);

  struct sprite sprites[2] = {{0, sh / 4, 13, 0}, {sw / 2, sh / 2, -9, 7}};
  const int panel_x = sw - PANEL_W - 40, panel_y = sh - PANEL_H - 40;
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (int t = 0;; ++t) {
    for (int i = 0; i < 2; ++i) {
      XCopyArea(d, bg, win, gc, sprites[i].x, sprites[i].y, SPRITE_W, SPRITE_H, sprites[i].x,
                sprites[i].y);
      move_sprite(&sprites[i], sw, sh);
    }
    for (int i = 0; i < 2; ++i)
      XCopyArea(d, sprite_pixmap, win, gc, 0, 0, SPRITE_W, SPRITE_H, sprites[i].x, sprites[i].y);
    paint_panel(panel, t);
    XPutImage(d, win, gc, panel, 0, 0, panel_x, panel_y, PANEL_W, PANEL_H);
    XSync(d, False);
    if (t == 0) {
      printf("ready\n");
      fflush(stdout);
      if (still)
        for (;;) pause();
      if (clock_only) {
        for (;;) {
          clock_gettime(CLOCK_REALTIME, &due);
          due.tv_sec += 1;
          due.tv_nsec = 0;
          clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &due, NULL);
          paint_clock(d, win, gc, sw);
          XSync(d, False);
        }
      }
    }
    add_ns(&due, FRAME_NS);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > due.tv_sec + 1) due = now; /* far behind (stopped): no burst */
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
  }
}
