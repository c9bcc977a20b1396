/* Takes a screenshot with libkavrix: of the X screen when one answers, of the
 * moving test pattern otherwise. */
#include <stdio.h>

#include "kavrix.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "screenshot.png";
  const char* report = NULL;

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
  return 0;
}
