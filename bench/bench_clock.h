/* The monotonic clock in seconds, and a sleep that a signal does not cut
 * short: for the benchmark programs written in C. */
#ifndef KAVRIX_BENCH_CLOCK_H
#define KAVRIX_BENCH_CLOCK_H

#include <errno.h>
#include <time.h>

static inline double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static inline void sleep_s(double s) {
  struct timespec ts;
  ts.tv_sec = (time_t)s;
  ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

#endif
