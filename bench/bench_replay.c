/* The replay buffer: what a save costs while the job records, and the
 * memory the buffer holds.
 *
 *   bench_replay [OUT_DIR] [--seconds N] [--minutes M] [--fps F]
 *                [--kbps K] [--size WxH] [--saves S]
 *
 * Starts a replay-only job (an empty output path, "replay_s":N, 30 by
 * default) on the test pattern at 1920x1080, 30 fps, 8000 kbit/s, waits
 * until N seconds and one key interval are recorded, then saves the replay
 * S times (5 by default) into OUT_DIR/replay.mp4 and OUT_DIR/replay.mkv in
 * turn, and prints one JSON line: the median, least and most time of a
 * save by container, the size and length of the last file, the frames the
 * job dropped during the saves and during the warm-up, and the largest
 * "replay_mb" seen against the bound kbps * (N + 2 s) / 8 (the buffer's
 * N seconds and one key interval of the nominal rate).
 *
 * With --minutes M the job then records M minutes more and a line
 * {"t_s":T,"replay_mb":R,"dropped_frames":D} goes out every ten seconds: the
 * buffer's memory over a long run. OUT_DIR defaults to /tmp. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_clock.h"
#include "kavrix.h"

#define MAX_SAVES 64

/* The number after "KEY": in a report; -1 when it is not there. */
static double json_number(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(json, pattern);
  return at ? strtod(at + strlen(pattern), NULL) : -1;
}

struct Status {
  double replay_mb;
  double dropped;
  double elapsed;
};

static int status_of(int32_t job, struct Status* out) {
  const char* json = NULL;
  if (kavrix_status(job, &json) != 0) return -1;
  out->replay_mb = json_number(json, "replay_mb");
  out->dropped = json_number(json, "dropped_frames");
  out->elapsed = json_number(json, "elapsed_s");
  return 0;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare_doubles);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  const char* dir = "/tmp";
  int seconds = 30, fps = 30, kbps = 8000, width = 1920, height = 1080, saves = 5;
  double minutes = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      minutes = atof(argv[++i]);
    } else if (strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      fps = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--kbps") == 0 && i + 1 < argc) {
      kbps = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--saves") == 0 && i + 1 < argc) {
      saves = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
    } else if (argv[i][0] != '-') {
      dir = argv[i];
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (saves < 1) saves = 1;
  if (saves > MAX_SAVES) saves = MAX_SAVES;

  char options[256];
  snprintf(options, sizeof options,
           "{\"test_pattern\":true,\"fps\":%d,\"bitrate_kbps\":%d,"
           "\"region\":{\"x\":0,\"y\":0,\"w\":%d,\"h\":%d},\"replay_s\":%d}",
           fps, kbps, width, height, seconds);
  int32_t job = 0;
  if (kavrix_start("", options, &job) != 0) {
    fprintf(stderr, "start: %s\n", kavrix_last_error());
    return 1;
  }
  const double bound_mb = (double)kbps * 1000.0 / 8.0 * (seconds + 2.0) / 1048576.0;
  double most_mb = 0;
  struct Status st = {0, 0, 0};
  /* The buffer fills: N seconds and one key interval. */
  const double warm_up = seconds + 2.5;
  while (status_of(job, &st) == 0 && st.elapsed < warm_up) {
    if (st.replay_mb > most_mb) most_mb = st.replay_mb;
    sleep_s(0.1);
  }
  const double dropped_before = st.dropped;

  static const char* const kExtensions[] = {"mp4", "mkv"};
  double times[2][MAX_SAVES];
  double size_mb[2] = {0, 0}, duration_s[2] = {0, 0}, frames[2] = {0, 0};
  for (int round = 0; round < saves; ++round) {
    for (int c = 0; c < 2; ++c) {
      char path[1024];
      snprintf(path, sizeof path, "%s/replay.%s", dir, kExtensions[c]);
      const char* report = NULL;
      const double t0 = now_s();
      const int32_t rc = kavrix_save_replay(job, path, &report);
      times[c][round] = now_s() - t0;
      if (rc != 0) {
        fprintf(stderr, "save %s: %d %s\n", path, rc, kavrix_last_error());
        kavrix_stop(job, NULL);
        return 1;
      }
      size_mb[c] = json_number(report, "size_mb");
      duration_s[c] = json_number(report, "duration_s");
      frames[c] = json_number(report, "frames");
      if (status_of(job, &st) == 0 && st.replay_mb > most_mb) most_mb = st.replay_mb;
    }
  }
  status_of(job, &st);
  const double dropped_during = st.dropped - dropped_before;

  double least[2], most[2], mid[2];
  for (int c = 0; c < 2; ++c) {
    least[c] = most[c] = times[c][0];
    for (int i = 1; i < saves; ++i) {
      if (times[c][i] < least[c]) least[c] = times[c][i];
      if (times[c][i] > most[c]) most[c] = times[c][i];
    }
    mid[c] = median(times[c], saves);
  }
  printf("{\"replay_s\":%d,\"size\":\"%dx%d\",\"fps\":%d,\"kbps\":%d,\"saves\":%d", seconds,
         width, height, fps, kbps, saves);
  for (int c = 0; c < 2; ++c) {
    printf(",\"%s\":{\"median_ms\":%.1f,\"min_ms\":%.1f,\"max_ms\":%.1f,\"size_mb\":%.2f,"
           "\"duration_s\":%.2f,\"frames\":%.0f}",
           kExtensions[c], mid[c] * 1000, least[c] * 1000, most[c] * 1000, size_mb[c],
           duration_s[c], frames[c]);
  }
  printf(",\"dropped_warm_up\":%.0f,\"dropped_during_saves\":%.0f,\"replay_mb_max\":%.2f,"
         "\"replay_mb_bound\":%.2f}\n",
         dropped_before, dropped_during, most_mb, bound_mb);
  fflush(stdout);

  if (minutes > 0) {
    const double t0 = now_s();
    double next = 10;
    while (now_s() - t0 < minutes * 60) {
      sleep_s(0.5);
      if (status_of(job, &st) != 0) break;
      if (st.replay_mb > most_mb) most_mb = st.replay_mb;
      if (now_s() - t0 >= next) {
        printf("{\"t_s\":%.0f,\"replay_mb\":%.2f,\"dropped_frames\":%.0f}\n", st.elapsed,
               st.replay_mb, st.dropped);
        fflush(stdout);
        next += 10;
      }
    }
    printf("{\"long_run_min\":%.1f,\"replay_mb_max\":%.2f,\"replay_mb_bound\":%.2f}\n", minutes,
           most_mb, bound_mb);
  }
  const char* stop = NULL;
  kavrix_stop(job, &stop);
  return 0;
}
