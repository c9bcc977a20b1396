/* Recording benchmarks through the public interface: frames kept at a given
 * rate, stop latency, and how far full-screen capture keeps pace.
 *
 *   bench_recording [out-dir [seconds]]
 *
 * Prints one line per case. Runs headless (test pattern) or on the X screen
 * that DISPLAY names. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_clock.h"
#include "kavrix.h"

static int run_case(const char* dir, const char* name, const char* options, double seconds) {
  char path[1024];
  const char* report = NULL;
  int32_t job = 0;
  double elapsed = 0, t0, t1;
  long long frames = 0, dropped = 0;

  snprintf(path, sizeof path, "%s/%s", dir, name);
  if (kavrix_start(path, options, &job) != 0) {
    fprintf(stderr, "%s: start failed: %s\n", name, kavrix_last_error());
    return 1;
  }
  sleep_s(seconds);
  if (kavrix_status(job, &report) == 0) {
    sscanf(report, "{\"progress_percent\":0,\"elapsed_s\":%lf", &elapsed);
  }
  t0 = now_s();
  if (kavrix_stop(job, &report) != 0) {
    fprintf(stderr, "%s: stop failed: %s\n", name, kavrix_last_error());
    return 1;
  }
  t1 = now_s();
  {
    const char* f = strstr(report, "\"frames\":");
    const char* d = strstr(report, "\"dropped_frames\":");
    if (f) frames = atoll(f + 9);
    if (d) dropped = atoll(d + 17);
  }
  printf("%-28s %-52s elapsed %6.2f s  frames %5lld  dropped %3lld  stop %6.1f ms\n", name,
         options, elapsed, frames, dropped, (t1 - t0) * 1000.0);
  return 0;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "/tmp";
  const double seconds = argc > 2 ? atof(argv[2]) : 10.0;
  int rc = 0;
  rc |= run_case(dir, "pace60_small.mkv", "{\"fps\":60,\"region\":{\"w\":64,\"h\":64}}", seconds);
  rc |= run_case(dir, "pace30_small.mkv", "{\"fps\":30,\"region\":{\"w\":64,\"h\":64}}", seconds);
  rc |= run_case(dir, "pace120_small.mkv", "{\"fps\":120,\"region\":{\"w\":64,\"h\":64}}", seconds);
  rc |= run_case(dir, "full30.mp4", "{\"fps\":30}", seconds);
  rc |= run_case(dir, "full60.mp4", "{\"fps\":60}", seconds);
  rc |= run_case(dir, "gif10.gif", "{\"fps\":10,\"gif\":true,\"region\":{\"w\":320,\"h\":240}}",
                 seconds / 2);
  return rc;
}
