/* Takes a screenshot with libkavrix, then records the screen for about two
 * seconds: of the X screen when one answers, of the moving test pattern
 * otherwise. The recording goes next to the screenshot.
 *
 *   kavrix_demo [screenshot.png [recording.mp4]] */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kavrix.h"

/* The directory part of `path` followed by `name`, into out. */
static void sibling_path(const char* path, const char* name, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash) {
    snprintf(out, size, "%.*s/%s", (int)(slash - path), path, name);
  } else {
    snprintf(out, size, "%s", name);
  }
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "screenshot.png";
  const char* report = NULL;
  char recording[1024];
  int32_t job = 0;
  struct timespec half = {0, 500000000L};
  int i;

  if (argc > 2) {
    snprintf(recording, sizeof recording, "%s", argv[2]);
  } else {
    sibling_path(path, "recording.mp4", recording, sizeof recording);
  }

  if (kavrix_probe(&report) != 0) {
    fprintf(stderr, "probe failed: %s\n", kavrix_last_error());
    return 1;
  }
  printf("kavrix %s\nprobe: %s\n", kavrix_version(), report);

  if (kavrix_screenshot(path, NULL, &report) != 0) {
    fprintf(stderr, "screenshot failed: %s\n", kavrix_last_error());
    return 1;
  }
  printf("screenshot: %s\n", report);

  if (kavrix_start(recording, "{\"fps\":30}", &job) != 0) {
    fprintf(stderr, "recording failed: %s\n", kavrix_last_error());
    return 1;
  }
  for (i = 0; i < 4; ++i) {
    nanosleep(&half, NULL);
    if (kavrix_status(job, &report) == 0) printf("status: %s\n", report);
  }
  if (kavrix_stop(job, &report) != 0) {
    fprintf(stderr, "stop failed: %s\n", kavrix_last_error());
    return 1;
  }
  printf("recording: %s\n", report);
  return 0;
}
