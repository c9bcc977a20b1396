/* What the library leaves behind in its host: System V shared memory
 * segments (attached, and created by this process), open file descriptors and
 * threads, counted before anything runs and after each phase:
 *
 *   1 screenshot, then SHOTS screenshots;
 *   1 recording, then RECORDINGS recordings (each RECORD_MS long);
 *   with KILL_DISPLAY: one recording on that display whose server is killed
 *   mid-recording, then stopped.
 *
 *   bench_leaks OUT_DIR SHOTS RECORDINGS RECORD_MS OPTIONS_JSON [KILL_DISPLAY]
 *
 * OPTIONS_JSON goes to every screenshot and recording. Captures the X screen
 * that DISPLAY names. For the kill phase the program prints
 * {"phase":"kill_me"} once the recording runs and waits for a line on
 * standard input: the caller kills the server behind KILL_DISPLAY, then
 * writes that line. Prints one JSON line per phase. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kavrix.h"
#include "process_counts.h"

struct counts {
  int shm_attached; /* SysV mappings in /proc/self/maps */
  int shm_created;  /* segments in /proc/sysvipc/shm whose creator is this process */
  int fds;
  int threads;
};

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int shm_created(void) {
  FILE* f = fopen("/proc/sysvipc/shm", "r");
  char line[512];
  int n = 0;
  const long self = (long)getpid();
  if (!f) return -1;
  if (!fgets(line, sizeof line, f)) { /* the header */
    fclose(f);
    return -1;
  }
  while (fgets(line, sizeof line, f)) {
    long key, id, perms, size, cpid;
    if (sscanf(line, "%ld %ld %lo %ld %ld", &key, &id, &perms, &size, &cpid) == 5 &&
        cpid == self)
      ++n;
  }
  fclose(f);
  return n;
}

static struct counts count_now(void) {
  struct counts c;
  c.shm_attached = shm_attached();
  c.shm_created = shm_created();
  /* opendir holds one descriptor of its own while it counts */
  c.fds = entries("/proc/self/fd") - 1;
  c.threads = entries("/proc/self/task");
  return c;
}

static void print_phase(const char* phase, int runs, int failures, const char* extra) {
  const struct counts c = count_now();
  printf("{\"phase\":\"%s\",\"runs\":%d,\"failures\":%d,\"shm_attached\":%d,"
         "\"shm_created\":%d,\"fds\":%d,\"threads\":%d%s%s}\n",
         phase, runs, failures, c.shm_attached, c.shm_created, c.fds, c.threads,
         extra && *extra ? "," : "", extra ? extra : "");
  fflush(stdout);
}

static int screenshots(const char* dir, int n, const char* options) {
  char path[1024];
  int failures = 0;
  snprintf(path, sizeof path, "%s/leak-shot.png", dir);
  for (int i = 0; i < n; ++i) {
    if (kavrix_screenshot(path, options, NULL) != 0) ++failures;
  }
  unlink(path);
  return failures;
}

/* Starts a recording; 0 when it did not start. */
static int32_t start(const char* dir, int i, const char* options) {
  char path[1024];
  int32_t job = 0;
  snprintf(path, sizeof path, "%s/leak-rec-%d.mp4", dir, i);
  return kavrix_start(path, options, &job) == 0 ? job : 0;
}

static int stop(int32_t job, const char* dir, int i, char* report_out, size_t report_size) {
  char path[1024];
  const char* report = NULL;
  const int rc = kavrix_stop(job, &report);
  if (report_out && report_size) snprintf(report_out, report_size, "%s", report ? report : "");
  snprintf(path, sizeof path, "%s/leak-rec-%d.mp4", dir, i);
  unlink(path);
  return rc;
}

static int recordings(const char* dir, int first, int n, long ms, const char* options) {
  int failures = 0;
  for (int i = first; i < first + n; ++i) {
    const int32_t job = start(dir, i, options);
    if (!job) {
      ++failures;
      continue;
    }
    sleep_ms(ms);
    if (stop(job, dir, i, NULL, 0) != 0) ++failures;
  }
  return failures;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr,
            "usage: bench_leaks OUT_DIR SHOTS RECORDINGS RECORD_MS OPTIONS_JSON [KILL_DISPLAY]\n");
    return 2;
  }
  const char* dir = argv[1];
  const int shots = atoi(argv[2]);
  const int recs = atoi(argv[3]);
  const long record_ms = atol(argv[4]);
  const char* options = *argv[5] ? argv[5] : NULL;
  const char* kill_display = argc > 6 ? argv[6] : NULL;

  print_phase("start", 0, 0, NULL);
  int failures = screenshots(dir, 1, options);
  print_phase("first_shot", 1, failures, NULL);
  failures = screenshots(dir, shots, options);
  print_phase("shots", shots, failures, NULL);
  failures = recordings(dir, 0, 1, record_ms, options);
  sleep_ms(100);
  print_phase("first_recording", 1, failures, NULL);
  failures = recordings(dir, 1, recs, record_ms, options);
  sleep_ms(100);
  print_phase("recordings", recs, failures, NULL);

  if (kill_display) {
    char line[64];
    char report[1024] = "";
    char extra[1200];
    setenv("DISPLAY", kill_display, 1);
    const int32_t job = start(dir, recs + 1, options);
    sleep_ms(1000);
    print_phase("recording_on_doomed_server", 1, job ? 0 : 1, NULL);
    printf("{\"phase\":\"kill_me\"}\n");
    fflush(stdout);
    if (!fgets(line, sizeof line, stdin)) return 1;
    /* the recording goes on without its server for a while */
    sleep_ms(1000);
    const int rc = job ? stop(job, dir, recs + 1, report, sizeof report) : 1;
    sleep_ms(100);
    snprintf(extra, sizeof extra, "\"stop_report\":%s", *report ? report : "null");
    print_phase("server_killed", 1, rc != 0, extra);
  }
  return 0;
}
