/* What recordings cost the process that makes them: CPU time (user and
 * system, getrusage of the whole process from just before the first start to
 * just after the last stop), frames kept and dropped from the stop reports,
 * and, with --rss, the resident memory sampled once a second.
 *
 *   bench_record_cost OUT_DIR SECONDS JOBS OPTIONS_JSON [--rss] [--ext EXT]
 *
 * Starts JOBS recordings at once (OUT_DIR/job-N.mp4, or job-N.EXT) with the
 * same options,
 * sleeps SECONDS, stops them all and prints one JSON line. Records the X
 * screen that DISPLAY names, or the test pattern. "recorded_s" is the wall
 * time from a start's return to the call of its stop, per job, and their
 * mean at the top: the time the recording covers. "shm_maps" counts the
 * System V shared memory mappings just before the stops (MIT-SHM grabs). Each job's stop report
 * is passed on whole as "report". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "bench_clock.h"
#include "process_counts.h"
#include "kavrix.h"

#define MAX_JOBS 8
#define MAX_SAMPLES 4096

static void sleep_until(double t) {
  struct timespec ts;
  ts.tv_sec = (time_t)t;
  ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
  }
}

static double cpu_s(const struct timeval* tv) {
  return (double)tv->tv_sec + (double)tv->tv_usec / 1e6;
}

static long vm_rss_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  if (!f) return -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kb = atol(line + 6);
      break;
    }
  }
  fclose(f);
  return kb;
}

static double number_after(const char* json, const char* key) {
  const char* p = strstr(json, key);
  return p ? atof(p + strlen(key)) : -1;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: bench_record_cost OUT_DIR SECONDS JOBS OPTIONS_JSON [--rss] [--ext EXT]\n");
    return 2;
  }
  const char* dir = argv[1];
  const double seconds = atof(argv[2]);
  const int jobs = atoi(argv[3]);
  const char* options = argv[4];
  int sample_rss = 0;
  const char* ext = "mp4";
  for (int a = 5; a < argc; ++a) {
    if (strcmp(argv[a], "--rss") == 0) {
      sample_rss = 1;
    } else if (strcmp(argv[a], "--ext") == 0 && a + 1 < argc) {
      ext = argv[++a];
    } else {
      fprintf(stderr, "bench_record_cost: unknown argument %s\n", argv[a]);
      return 2;
    }
  }
  if (jobs < 1 || jobs > MAX_JOBS || seconds <= 0) {
    fprintf(stderr, "bench_record_cost: 1 to %d jobs, a positive duration\n", MAX_JOBS);
    return 2;
  }

  static long samples[MAX_SAMPLES];
  int n_samples = 0;
  int32_t handles[MAX_JOBS];
  double started[MAX_JOBS];
  double recorded_sum = 0;
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  const double t0 = now_s();
  for (int i = 0; i < jobs; ++i) {
    char path[1024];
    snprintf(path, sizeof path, "%s/job-%d.%s", dir, i + 1, ext);
    if (kavrix_start(path, options, &handles[i]) != 0) {
      fprintf(stderr, "bench_record_cost: start failed: %s\n", kavrix_last_error());
      return 1;
    }
    started[i] = now_s();
  }
  if (sample_rss) {
    for (int s = 1; s <= (int)seconds && n_samples < MAX_SAMPLES; ++s) {
      sleep_until(t0 + s);
      samples[n_samples++] = vm_rss_kb();
    }
  }
  sleep_until(t0 + seconds);
  const int shm_maps = shm_attached();  /* segments that MIT-SHM grabs use */

  double frames = 0, dropped = 0, duration = 0;
  static char per_job[MAX_JOBS][4096];
  for (int i = 0; i < jobs; ++i) {
    const char* report = NULL;
    const double recorded = now_s() - started[i];
    recorded_sum += recorded;
    if (kavrix_stop(handles[i], &report) != 0) {
      fprintf(stderr, "bench_record_cost: stop failed: %s\n", kavrix_last_error());
      return 1;
    }
    const double f = number_after(report, "\"frames\":");
    const double d = number_after(report, "\"dropped_frames\":");
    const double t = number_after(report, "\"duration_s\":");
    const double mb = number_after(report, "\"size_mb\":");
    frames += f;
    dropped += d;
    duration += t;
    snprintf(per_job[i], sizeof per_job[i],
             "{\"frames\":%.0f,\"dropped\":%.0f,\"duration_s\":%.3f,\"size_mb\":%.2f,"
             "\"recorded_s\":%.3f,\"report\":%s}",
             f, d, t, mb, recorded, report && *report == '{' ? report : "null");
  }
  const double elapsed = now_s() - t0;
  getrusage(RUSAGE_SELF, &after);

  printf("{\"jobs\":%d,\"seconds\":%.3f,\"options\":\"", jobs, seconds);
  for (const char* p = options; *p; ++p) {
    if (*p == '"' || *p == '\\') putchar('\\');
    putchar(*p);
  }
  printf("\",\"recorded_s\":%.3f,\"elapsed_s\":%.3f,\"cpu_user_s\":%.3f,\"cpu_sys_s\":%.3f,"
         "\"frames\":%.0f,\"dropped\":%.0f,\"duration_s\":%.3f,\"per_job\":[",
         recorded_sum / jobs, elapsed, cpu_s(&after.ru_utime) - cpu_s(&before.ru_utime),
         cpu_s(&after.ru_stime) - cpu_s(&before.ru_stime), frames, dropped, duration / jobs);
  for (int i = 0; i < jobs; ++i) printf("%s%s", i ? "," : "", per_job[i]);
  printf("],\"shm_maps\":%d,\"rss_kb\":[", shm_maps);
  for (int i = 0; i < n_samples; ++i) printf("%s%ld", i ? "," : "", samples[i]);
  printf("]}\n");
  return 0;
}
