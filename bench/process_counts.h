/* What a benchmark process holds, read from /proc: for the resource checks
 * of the leak and grabber benchmarks. */
#ifndef KAVRIX_BENCH_PROCESS_COUNTS_H
#define KAVRIX_BENCH_PROCESS_COUNTS_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>

/* The entries of a folder (/proc/self/fd, /proc/self/task); -1 when it
 * cannot be read. */
static inline int entries(const char* dir) {
  DIR* d = opendir(dir);
  int n = 0;
  if (!d) return -1;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

/* SysV shared-memory segments mapped into this process. */
static inline int shm_attached(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  int n = 0;
  if (!f) return -1;
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "/SYSV")) ++n;
  }
  fclose(f);
  return n;
}

#endif
