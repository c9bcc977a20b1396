/*
 * Builds a German locale at run time and hands out its name, or an empty name and a reason. The
 * first comma_locale call constructs one static Generated object, whose constructor does all the
 * work; later calls only read the stored result, a failure included. Its destructor deletes the
 * generated directory at program exit.
 */
#include "comma_locale.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kavrix_test {

namespace {

constexpr char kName[] = "de_DE.UTF-8";

struct Generated {
  std::string name;
  std::string why;
  std::string dir;
  Generated() {
    char pattern[] = "/tmp/kavrix-locale-XXXXXX";
    if (!mkdtemp(pattern)) {
      why = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir = pattern;
    // localedef warns about the source files on some systems yet writes the
    // locale; whether it is usable is what setlocale says below.
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/" + kName +
                                "' >'" + dir + "/localedef.log' 2>&1";
    const int status = std::system(command.c_str());
    if (!std::filesystem::exists(dir + "/" + kName + "/LC_NUMERIC")) {
      why = "localedef -i de_DE -f UTF-8 failed (status " + std::to_string(status) +
            "); is the locales package (/usr/share/i18n/locales) installed?";
      return;
    }
    // Has to come before setlocale, which searches LOCPATH; it stays set so that callers can load
    // the name later.
    setenv("LOCPATH", dir.c_str(), 1);
    if (!std::setlocale(LC_ALL, kName)) {
      why = std::string("setlocale cannot load the generated ") + kName;
      return;
    }
    const bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    // Back to "C", so that merely asking for the name does not leave the process in the comma
    // locale.
    std::setlocale(LC_ALL, "C");
    if (!comma) {
      why = std::string(kName) + " does not use a decimal comma here";
      return;
    }
    name = kName;
  }
  ~Generated() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

std::string comma_locale(std::string* why) {
  static const Generated generated;
  if (why) *why = generated.why;
  return generated.name;
}

}  // namespace kavrix_test
