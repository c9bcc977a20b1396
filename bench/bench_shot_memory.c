/* Peak resident memory of one screenshot, in a fresh process: one shot to
 * load and warm everything up, then the peak is reset (clear_refs 5), one
 * more shot is taken, and VmHWM tells how far it rose above the resident
 * size before the call.
 *
 *   bench_shot_memory OUT.png [OPTIONS_JSON]
 *
 * Prints one JSON line. Needs Linux 4.0 or later for the peak reset. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavrix.h"

static long status_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  const size_t n = strlen(key);
  if (!f) return -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      kb = atol(line + n + 1);
      break;
    }
  }
  fclose(f);
  return kb;
}

static int reset_peak(void) {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (!f) return 0;
  const int ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_shot_memory OUT.png [OPTIONS_JSON]\n");
    return 2;
  }
  const char* options = argc > 2 ? argv[2] : NULL;
  const char* report = NULL;
  if (kavrix_screenshot(argv[1], options, &report) != 0) {
    fprintf(stderr, "bench_shot_memory: %s\n", kavrix_last_error());
    return 1;
  }
  const long rss_before = status_kb("VmRSS");
  const int reset = reset_peak();
  const long hwm_reset = status_kb("VmHWM");
  if (kavrix_screenshot(argv[1], options, &report) != 0) {
    fprintf(stderr, "bench_shot_memory: %s\n", kavrix_last_error());
    return 1;
  }
  const long hwm = status_kb("VmHWM");
  const long rss_after = status_kb("VmRSS");
  const char* w = strstr(report, "\"width\":");
  const char* h = strstr(report, "\"height\":");
  printf("{\"reset_ok\":%s,\"rss_before_kb\":%ld,\"hwm_after_reset_kb\":%ld,\"hwm_kb\":%ld,"
         "\"rss_after_kb\":%ld,\"width\":%d,\"height\":%d}\n",
         reset ? "true" : "false", rss_before, hwm_reset, hwm, rss_after, w ? atoi(w + 8) : 0,
         h ? atoi(h + 9) : 0);
  return 0;
}
