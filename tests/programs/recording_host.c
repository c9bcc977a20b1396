/* A host process for the crash tests: starts one recording in each of the
 * crash-safe containers and a GIF job, says so on standard output, then
 * either waits to be killed ("wait") or, after the given seconds, leaves
 * through exit() with the recordings still running ("exit"). A fourth
 * argument adds members to the options of the video recordings, such as
 * "audio":"system". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kavrix.h"

static const char* const kFiles[] = {"a.mp4", "a.mov", "a.mkv", "a.gif"};

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: recording_host DIR SECONDS wait|exit [OPTIONS]\n");
    return 2;
  }
  const char* extra = argc == 5 ? argv[4] : NULL;
  for (size_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", argv[1], kFiles[i]);
    const int gif = strstr(kFiles[i], ".gif") != NULL;
    char options[1024];
    if (gif) {
      snprintf(options, sizeof options, "{\"fps\":30,\"gif\":true,\"region\":{\"w\":320,\"h\":240}}");
    } else {
      snprintf(options, sizeof options, "{\"fps\":30,\"region\":{\"w\":320,\"h\":240}%s%s}",
               extra ? "," : "", extra ? extra : "");
    }
    int32_t job = 0;
    if (kavrix_start(path, options, &job) != 0) {
      fprintf(stderr, "kavrix_start %s: %s\n", path, kavrix_last_error());
      return 1;
    }
  }
  printf("started\n");
  fflush(stdout);
  if (strcmp(argv[3], "exit") == 0) {
    const double seconds = atof(argv[2]);
    struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&t, &t) != 0) {
    }
    exit(0);
  }
  for (;;) pause();
}
