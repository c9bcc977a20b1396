// Runs a command on X displays of its own (see private_displays.h):
//
//   with_private_displays COMMAND [ARG...]
//
// for the tests that are not GoogleTest programs (Python, Node, the
// program's). Where namespaces are not allowed, the command runs as it is.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "private_displays.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_private_displays COMMAND [ARG...]\n");
    return 2;
  }
  std::string why;
  kavrix_test::enter_private_displays(&why);
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
