/* Calls into an installed libkavrix: the version, a 2x1 PNG from raw pixels,
 * and a screenshot of a small region.
 *
 *   consumer DIRECTORY   (prints "kavrix VERSION ok") */
#include <stdio.h>

#include <kavrix.h>

int main(int argc, char** argv) {
  static const uint8_t pixels[8] = {255, 0, 0, 255, 0, 0, 255, 128};
  char path[4096];
  const char* report = NULL;
  if (argc < 2) return 2;

  snprintf(path, sizeof path, "%s/pixels.png", argv[1]);
  if (write_png_rgba(path, 2, 1, pixels, 0) != 0) {
    fprintf(stderr, "write_png_rgba failed\n");
    return 1;
  }
  snprintf(path, sizeof path, "%s/shot.png", argv[1]);
  if (kavrix_screenshot(path, "{\"region\":{\"x\":0,\"y\":0,\"w\":16,\"h\":8}}", &report) != 0) {
    fprintf(stderr, "screenshot failed: %s\n", kavrix_last_error());
    return 1;
  }
  printf("kavrix %s ok %s\n", kavrix_version(), report);
  return 0;
}
