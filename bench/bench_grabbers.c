/* Grabbers beside the bare MIT-SHM grab of the same screen.
 *
 *   bench_grabbers times DISPLAY RUNS [CASE]
 *   bench_grabbers resources DISPLAY DOOMED_DISPLAY GRABS GRABBERS DOOMED
 *
 * times: the whole screen of DISPLAY (":N"), RUNS timed grabs per case after
 * a few untimed ones, one JSON line per case: {"case":"NAME","ms":[...],...}.
 * bare, bgra, rgba, rgb and into are open side by side and take turns, 10
 * grabs each a round; the others run one after the other.
 *   bare          one connection and one MIT-SHM segment kept, XShmGetImage
 *                 of the root into it: the floor of any grab
 *   bgra          kavrix_grabber_grab, BGRA, KAVRIX_GRAB_ALWAYS (a read each
 *                 time), the frame lent
 *   rgba, rgb     the same, converted into the grabber's memory
 *   into          kavrix_grabber_grab_into a packed BGRA buffer of ours, always
 *   unchanged     kavrix_grabber_grab BGRA with flags 0 of a screen that
 *                 nothing paints on; "reads" is what kavrix_grabber_info
 *                 counted meanwhile (0: nothing was read)
 *   oneshot       kavrix_grabber_open + one grab + close
 *   bare_oneshot  the bare grab once: connection, new segment, XShmGetImage,
 *                 all released
 *   core_oneshot  the same through XGetImage (no segment)
 *   screenshot    kavrix_screenshot of the screen to a PNG in /dev/shm
 * CASE runs that case alone (for perf or strace: RUNS can be large).
 * The first line, "check", compares a grabber's frame with the bare grab
 * (colour bytes; the bare alpha byte is whatever the server leaves there).
 *
 * resources: counts SysV segments (attached in /proc/self/maps, created by
 * this process in /proc/sysvipc/shm, all of the system), descriptors and
 * threads, one JSON line per phase: at the start; after GRABS grabs of one
 * grabber (still open, then closed); after GRABBERS grabbers opened, grabbed
 * once and closed on DISPLAY and DOOMED more opened and grabbed on
 * DOOMED_DISPLAY, whose server the caller kills when the program prints
 * {"phase":"kill_me"} and answers with a line on standard input; then each
 * of those grabs once more (the code is counted) and is closed.
 *
 * Needs the X server running: bench/grabbers.py starts one with a still
 * picture on it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <dirent.h>
#include <unistd.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "kavrix.h"
#include "process_counts.h"

#define WARMUP 3

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void print_times(const char* name, const double* ms, int n, const char* extra) {
  printf("{\"case\":\"%s\",\"ms\":[", name);
  for (int i = 0; i < n; ++i) printf("%s%.5f", i ? "," : "", ms[i]);
  printf("]%s%s}\n", extra && *extra ? "," : "", extra ? extra : "");
  fflush(stdout);
}

static void print_failure(const char* name, const char* what, int32_t rc) {
  printf("{\"case\":\"%s\",\"error\":\"%s: rc %d\"}\n", name, what, (int)rc);
  fflush(stdout);
}

/* The bare grab: its connection, image and segment. */
struct bare {
  Display* display;
  Window root;
  XImage* image;
  XShmSegmentInfo shm;
};

static int bare_open(struct bare* b, const char* name) {
  memset(b, 0, sizeof *b);
  b->shm.shmid = -1;
  b->display = XOpenDisplay(name);
  if (!b->display) return -1;
  const int screen = DefaultScreen(b->display);
  b->root = RootWindow(b->display, screen);
  if (!XShmQueryExtension(b->display)) return -1;
  b->image = XShmCreateImage(b->display, DefaultVisual(b->display, screen),
                             (unsigned)DefaultDepth(b->display, screen), ZPixmap, NULL, &b->shm,
                             (unsigned)DisplayWidth(b->display, screen),
                             (unsigned)DisplayHeight(b->display, screen));
  if (!b->image) return -1;
  b->shm.shmid = shmget(IPC_PRIVATE, (size_t)b->image->bytes_per_line * (size_t)b->image->height,
                        IPC_CREAT | 0600);
  if (b->shm.shmid < 0) return -1;
  b->shm.shmaddr = b->image->data = shmat(b->shm.shmid, NULL, 0);
  if (b->shm.shmaddr == (char*)-1) return -1;
  b->shm.readOnly = False;
  if (!XShmAttach(b->display, &b->shm)) return -1;
  XSync(b->display, False);
  shmctl(b->shm.shmid, IPC_RMID, NULL);
  return 0;
}

static void bare_close(struct bare* b) {
  if (b->image && b->shm.shmaddr && b->shm.shmaddr != (char*)-1) {
    XShmDetach(b->display, &b->shm);
    XSync(b->display, False);
    shmdt(b->shm.shmaddr);
  }
  if (b->shm.shmid >= 0) shmctl(b->shm.shmid, IPC_RMID, NULL);
  if (b->image) {
    b->image->data = NULL;
    XDestroyImage(b->image);
  }
  if (b->display) XCloseDisplay(b->display);
}

static int bare_grab(struct bare* b) {
  return XShmGetImage(b->display, b->root, b->image, 0, 0, AllPlanes) ? 0 : -1;
}

static long info_number(int32_t grabber, const char* key) {
  const char* json = NULL;
  char pattern[64];
  if (kavrix_grabber_info(grabber, &json) != 0 || !json) return -1;
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(json, pattern);
  return at ? strtol(at + strlen(pattern), NULL, 10) : -1;
}

/* A word of the info report ("shm", "true"), quoted or not; "?" if none. */
static void info_word(int32_t grabber, const char* key, char* out, size_t size) {
  const char* json = NULL;
  char pattern[64];
  snprintf(out, size, "?");
  if (kavrix_grabber_info(grabber, &json) != 0 || !json) return;
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(json, pattern);
  if (!at) return;
  at += strlen(pattern);
  if (*at == '"') ++at;
  size_t n = 0;
  while (n + 1 < size && at[n] >= 'a' && at[n] <= 'z') ++n;
  memcpy(out, at, n);
  out[n] = 0;
}

static int32_t open_grabber(const char* display, int32_t* grabber) {
  char options[256];
  snprintf(options, sizeof options, "{\"x_display\":\"%s\"}", display);
  *grabber = 0;
  return kavrix_grabber_open(options, grabber);
}

/* Colour bytes of the frame that differ from the bare grab's, by pixel. */
static long differing_pixels(const struct bare* b, const kavrix_frame* f) {
  if (f->width != b->image->width || f->height != b->image->height) return -1;
  long n = 0;
  for (int y = 0; y < f->height; ++y) {
    const uint8_t* ours = f->pixels + (size_t)y * (size_t)f->stride;
    const uint8_t* bare = (const uint8_t*)b->image->data + (size_t)y * (size_t)b->image->bytes_per_line;
    for (int x = 0; x < f->width; ++x)
      if (memcmp(ours + 4 * x, bare + 4 * x, 3) != 0) ++n;
  }
  return n;
}

/* The cases that read the screen every time, taken in turns: each round
 * grabs BLOCK times in a row through each of them, starting one further
 * along each round, so that a change in the machine's load falls on all of
 * them alike, while each block sees the caches as one grabber used alone
 * would. */
#define BLOCK 10
enum { READ_BARE, READ_BGRA, READ_RGBA, READ_RGB, READ_INTO, READ_CASES };

struct read_case {
  const char* name;
  int32_t format;
  int into;
  int32_t grabber;
  uint8_t* buffer;
  int64_t size;
  kavrix_frame frame;
  int32_t rc;
  int failed; /* 1: left out after its failure was printed */
  double* ms;
};

static int wanted(const char* only, const char* name) { return !only || strcmp(only, name) == 0; }

static int read_once(struct read_case* c, struct bare* b) {
  if (c->format < 0) return bare_grab(b) == 0 ? 0 : -1;
  return c->into ? kavrix_grabber_grab_into(c->grabber, c->format, KAVRIX_GRAB_ALWAYS, c->buffer,
                                            c->size, 0, &c->frame)
                 : kavrix_grabber_grab(c->grabber, c->format, KAVRIX_GRAB_ALWAYS, &c->frame);
}

static void time_reads(const char* display, struct bare* b, int runs, const char* only) {
  struct read_case cases[READ_CASES] = {
      {"bare", -1, 0, 0, NULL, 0, {0}, 0, 0, NULL},
      {"bgra", KAVRIX_BGRA, 0, 0, NULL, 0, {0}, 0, 0, NULL},
      {"rgba", KAVRIX_RGBA, 0, 0, NULL, 0, {0}, 0, 0, NULL},
      {"rgb", KAVRIX_RGB, 0, 0, NULL, 0, {0}, 0, 0, NULL},
      {"into", KAVRIX_BGRA, 1, 0, NULL, 0, {0}, 0, 0, NULL},
  };
  for (int k = 0; k < READ_CASES; ++k) {
    struct read_case* c = &cases[k];
    c->failed = !wanted(only, c->name);
    if (c->failed) continue;
    c->ms = calloc((size_t)runs, sizeof *c->ms);
    if (!c->ms) {
      print_failure(c->name, "calloc", 0);
      c->failed = 1;
      continue;
    }
    if (c->format < 0) continue;
    c->rc = open_grabber(display, &c->grabber);
    if (c->rc != 0) {
      print_failure(c->name, "open", c->rc);
      c->failed = 1;
      continue;
    }
    if (c->into) {
      c->size = (int64_t)info_number(c->grabber, "width") * info_number(c->grabber, "height") * 4;
      c->buffer = c->size > 0 ? malloc((size_t)c->size) : NULL;
      if (!c->buffer) {
        print_failure(c->name, "malloc", 0);
        c->failed = 1;
      }
    }
  }
  for (int i = 0; i < WARMUP; ++i)
    for (int k = 0; k < READ_CASES; ++k)
      if (!cases[k].failed) read_once(&cases[k], b);
  for (int round = 0, done = 0; done < runs; ++round, done += BLOCK)
    for (int j = 0; j < READ_CASES; ++j) {
      struct read_case* c = &cases[(round + j) % READ_CASES];
      if (c->failed) continue;
      /* one untimed grab: the caches as a grabber used alone keeps them */
      c->rc = read_once(c, b);
      for (int i = done; i < done + BLOCK && i < runs && c->rc == 0; ++i) {
        const double t = now_ms();
        c->rc = read_once(c, b);
        c->ms[i] = now_ms() - t;
      }
      if (c->rc != 0) {
        print_failure(c->name, "grab", c->rc);
        c->failed = 1;
      }
    }
  for (int k = 0; k < READ_CASES; ++k) {
    struct read_case* c = &cases[k];
    if (!c->failed) {
      char extra[192], method[16] = "";
      if (c->format < 0) {
        snprintf(extra, sizeof extra, "\"width\":%d,\"height\":%d", b->image->width,
                 b->image->height);
      } else {
        info_word(c->grabber, "method", method, sizeof method);
        snprintf(extra, sizeof extra,
                 "\"width\":%d,\"height\":%d,\"from_screen\":%d,\"method\":\"%s\"",
                 (int)c->frame.width, (int)c->frame.height, (int)c->frame.from_screen, method);
      }
      print_times(c->name, c->ms, runs, extra);
    }
    if (c->grabber) kavrix_grabber_close(c->grabber);
    free(c->buffer);
    free(c->ms);
  }
}

static int times(const char* display, int runs, const char* only) {
  double* ms = calloc((size_t)runs, sizeof *ms);
  if (!ms) return 1;
  setenv("DISPLAY", display, 1);

  struct bare b;
  if (bare_open(&b, display) != 0) {
    print_failure("bare", "MIT-SHM setup", 0);
    bare_close(&b);
    free(ms);
    return 1;
  }

  /* The check: a grabber's frame against the bare grab of the still screen. */
  {
    int32_t g = 0;
    kavrix_frame f;
    int32_t rc = open_grabber(display, &g);
    if (rc == 0) rc = kavrix_grabber_grab(g, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f);
    if (rc == 0 && bare_grab(&b) == 0) {
      printf("{\"case\":\"check\",\"differing_pixels\":%ld,\"width\":%d,\"height\":%d}\n",
             differing_pixels(&b, &f), (int)f.width, (int)f.height);
      fflush(stdout);
    } else {
      print_failure("check", "grab", rc);
    }
    if (g) kavrix_grabber_close(g);
  }
  time_reads(display, &b, runs, only);
  bare_close(&b);

  /* Unchanged: what info counted as reads over the timed grabs, and how many
   * frames said they changed. */
  if (wanted(only, "unchanged")) {
    int32_t g = 0;
    kavrix_frame f;
    int32_t rc = open_grabber(display, &g);
    for (int i = 0; i < WARMUP && rc == 0; ++i) rc = kavrix_grabber_grab(g, KAVRIX_BGRA, 0, &f);
    const long reads_before = rc == 0 ? info_number(g, "reads") : -1;
    int changed = 0;
    for (int i = 0; i < runs && rc == 0; ++i) {
      const double t = now_ms();
      rc = kavrix_grabber_grab(g, KAVRIX_BGRA, 0, &f);
      ms[i] = now_ms() - t;
      if (f.changed != 0) ++changed;
    }
    if (rc != 0) {
      print_failure("unchanged", "grab", rc);
    } else {
      char extra[160], damage[16];
      info_word(g, "damage", damage, sizeof damage);
      snprintf(extra, sizeof extra, "\"reads\":%ld,\"changed_frames\":%d,\"damage\":\"%s\"",
               info_number(g, "reads") - reads_before, changed, damage);
      print_times("unchanged", ms, runs, extra);
    }
    if (g) kavrix_grabber_close(g);
  }

  /* One-shot: open, grab, close. */
  if (wanted(only, "oneshot")) {
    int32_t rc = 0;
    for (int i = 0; i < WARMUP + runs && rc == 0; ++i) {
      int32_t g = 0;
      kavrix_frame f;
      const double t = now_ms();
      rc = open_grabber(display, &g);
      if (rc == 0) rc = kavrix_grabber_grab(g, KAVRIX_BGRA, 0, &f);
      if (g) kavrix_grabber_close(g);
      if (i >= WARMUP) ms[i - WARMUP] = now_ms() - t;
    }
    if (rc != 0)
      print_failure("oneshot", "open or grab", rc);
    else
      print_times("oneshot", ms, runs, NULL);
  }

  /* The bare one-shot: a connection and a new segment each time, one
   * XShmGetImage, everything released: the floor of any one-shot grab. */
  if (wanted(only, "bare_oneshot")) {
    int ok = 1;
    for (int i = 0; i < WARMUP + runs && ok; ++i) {
      struct bare once;
      const double t = now_ms();
      ok = bare_open(&once, display) == 0 && bare_grab(&once) == 0;
      bare_close(&once);
      if (i >= WARMUP) ms[i - WARMUP] = now_ms() - t;
    }
    if (!ok)
      print_failure("bare_oneshot", "MIT-SHM grab", 0);
    else
      print_times("bare_oneshot", ms, runs, NULL);
  }

  /* The same through the core request: the pixels come over the socket
   * into memory that malloc gives, no segment is made. */
  if (wanted(only, "core_oneshot")) {
    int ok = 1;
    for (int i = 0; i < WARMUP + runs && ok; ++i) {
      const double t = now_ms();
      Display* d = XOpenDisplay(display);
      XImage* image = NULL;
      if (d) {
        const int screen = DefaultScreen(d);
        image = XGetImage(d, RootWindow(d, screen), 0, 0, (unsigned)DisplayWidth(d, screen),
                          (unsigned)DisplayHeight(d, screen), AllPlanes, ZPixmap);
      }
      ok = image != NULL;
      if (image) XDestroyImage(image);
      if (d) XCloseDisplay(d);
      if (i >= WARMUP) ms[i - WARMUP] = now_ms() - t;
    }
    if (!ok)
      print_failure("core_oneshot", "XGetImage", 0);
    else
      print_times("core_oneshot", ms, runs, NULL);
  }

  /* A screenshot file in memory, for reference. */
  if (wanted(only, "screenshot")) {
    char path[128];
    snprintf(path, sizeof path, "/dev/shm/kavrix-bench-grabbers-%ld.png", (long)getpid());
    int32_t rc = 0;
    for (int i = 0; i < WARMUP + runs && rc == 0; ++i) {
      const double t = now_ms();
      rc = kavrix_screenshot(path, NULL, NULL);
      if (i >= WARMUP) ms[i - WARMUP] = now_ms() - t;
    }
    unlink(path);
    if (rc != 0)
      print_failure("screenshot", "kavrix_screenshot", rc);
    else
      print_times("screenshot", ms, runs, NULL);
  }
  free(ms);
  return 0;
}

/* ---------------------------------------------------------------- resources */

/* Segments in the system, and those this process created. */
static void shm_segments(int* all, int* ours) {
  FILE* f = fopen("/proc/sysvipc/shm", "r");
  char line[512];
  const long self = (long)getpid();
  *all = *ours = -1;
  if (!f) return;
  if (fgets(line, sizeof line, f)) { /* the header */
    *all = *ours = 0;
    while (fgets(line, sizeof line, f)) {
      long key, id, size, cpid;
      unsigned long perms;
      if (sscanf(line, "%ld %ld %lo %ld %ld", &key, &id, &perms, &size, &cpid) != 5) continue;
      ++*all;
      if (cpid == self) ++*ours;
    }
  }
  fclose(f);
}

static void print_phase(const char* phase, int runs, int failures, const char* extra) {
  int all, ours;
  shm_segments(&all, &ours);
  printf("{\"phase\":\"%s\",\"runs\":%d,\"failures\":%d,\"shm_attached\":%d,"
         "\"shm_created\":%d,\"shm_system\":%d,\"fds\":%d,\"threads\":%d%s%s}\n",
         phase, runs, failures, shm_attached(), ours, all, entries("/proc/self/fd") - 1,
         entries("/proc/self/task"), extra && *extra ? "," : "", extra ? extra : "");
  fflush(stdout);
}

static int resources(const char* display, const char* doomed_display, int grabs, int grabbers,
                     int doomed) {
  kavrix_frame f;
  print_phase("start", 0, 0, NULL);

  int32_t g = 0;
  int failures = 0;
  if (open_grabber(display, &g) != 0) return 1;
  for (int i = 0; i < grabs; ++i)
    if (kavrix_grabber_grab(g, KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f) != 0) ++failures;
  print_phase("grabs_open", grabs, failures, NULL);
  kavrix_grabber_close(g);
  print_phase("grabs_closed", grabs, failures, NULL);

  failures = 0;
  for (int i = 0; i < grabbers; ++i) {
    g = 0;
    if (open_grabber(display, &g) != 0 || kavrix_grabber_grab(g, KAVRIX_BGRA, 0, &f) != 0)
      ++failures;
    if (g) kavrix_grabber_close(g);
  }
  print_phase("grabbers", grabbers, failures, NULL);

  int32_t* doomed_handles = calloc((size_t)(doomed > 0 ? doomed : 1), sizeof *doomed_handles);
  if (!doomed_handles) return 1;
  failures = 0;
  for (int i = 0; i < doomed; ++i)
    if (open_grabber(doomed_display, &doomed_handles[i]) != 0 ||
        kavrix_grabber_grab(doomed_handles[i], KAVRIX_BGRA, 0, &f) != 0)
      ++failures;
  print_phase("doomed_open", doomed, failures, NULL);
  printf("{\"phase\":\"kill_me\"}\n");
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return 1;
  /* The codes of the grabs after the server went: by code. */
  int lost = 0, other = 0, ok = 0, last_other = 0;
  for (int i = 0; i < doomed; ++i) {
    if (!doomed_handles[i]) continue;
    const int32_t rc = kavrix_grabber_grab(doomed_handles[i], KAVRIX_BGRA, KAVRIX_GRAB_ALWAYS, &f);
    if (rc == KAVRIX_E_SERVER_LOST)
      ++lost;
    else if (rc == 0)
      ++ok;
    else {
      ++other;
      last_other = rc;
    }
  }
  print_phase("doomed_lost", doomed, other + ok, NULL);
  int close_failures = 0;
  for (int i = 0; i < doomed; ++i)
    if (doomed_handles[i] && kavrix_grabber_close(doomed_handles[i]) != 0) ++close_failures;
  char extra[160];
  snprintf(extra, sizeof extra,
           "\"server_lost\":%d,\"grabbed\":%d,\"other_codes\":%d,\"other_code\":%d,"
           "\"close_failures\":%d",
           lost, ok, other, last_other, close_failures);
  print_phase("doomed_closed", doomed, close_failures, extra);
  free(doomed_handles);
  return 0;
}

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "times") == 0)
    return times(argv[2], atoi(argv[3]) > 0 ? atoi(argv[3]) : 60, argc == 5 ? argv[4] : NULL);
  if (argc == 7 && strcmp(argv[1], "resources") == 0)
    return resources(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  fprintf(stderr,
          "usage: bench_grabbers times DISPLAY RUNS [CASE]\n"
          "       bench_grabbers resources DISPLAY DOOMED_DISPLAY GRABS GRABBERS DOOMED\n");
  return 2;
}
