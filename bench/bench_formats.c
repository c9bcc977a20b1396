/* Screenshots in each file format: wall time of kavrix_screenshot and the
 * file's size.
 *
 *   bench_formats PATH RUNS OPTIONS_JSON
 *
 * The name PATH picks the format (.jpg / .jpeg: JPEG, else PNG), the options
 * the level or quality ("png_level", "quality"). With RUNS above 0, takes one
 * warm-up screenshot and then RUNS timed ones of the screen that DISPLAY
 * names, and prints one JSON line: the median and the fastest call in ms,
 * the file's size and the last report. With RUNS 0, takes one screenshot
 * and prints nothing: the whole program is then the command to time, like
 * maim or scrot. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "kavrix.h"

#define MAX_RUNS 1000

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_formats PATH RUNS OPTIONS_JSON\n");
    return 2;
  }
  const char* path = argv[1];
  const int runs = atoi(argv[2]);
  const char* options = argv[3];
  if (runs < 0 || runs > MAX_RUNS) {
    fprintf(stderr, "bench_formats: 0 to %d runs\n", MAX_RUNS);
    return 2;
  }
  const char* report = NULL;
  if (kavrix_screenshot(path, options, &report) != 0) {
    fprintf(stderr, "bench_formats: %s\n", kavrix_last_error());
    return 1;
  }
  if (runs == 0) return 0;

  static double ms[MAX_RUNS];
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_ms();
    if (kavrix_screenshot(path, options, &report) != 0) {
      fprintf(stderr, "bench_formats: %s\n", kavrix_last_error());
      return 1;
    }
    ms[i] = now_ms() - t0;
  }
  qsort(ms, (size_t)runs, sizeof ms[0], by_value);
  const double median = runs % 2 ? ms[runs / 2] : (ms[runs / 2 - 1] + ms[runs / 2]) / 2;
  struct stat st;
  const long long size = stat(path, &st) == 0 ? (long long)st.st_size : -1;
  printf("{\"runs\":%d,\"median_ms\":%.3f,\"min_ms\":%.3f,\"size_bytes\":%lld,\"report\":%s}\n",
         runs, median, ms[0], size, report);
  return 0;
}
