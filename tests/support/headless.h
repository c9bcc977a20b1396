// Tests that expect no X server: DISPLAY is cleared, and nothing may answer
// on ":99" or ":0", the other names the library tries. The test programs run
// on displays of their own (private_displays.h), where nothing does; this
// checks it.
#pragma once

#include <cstdlib>
#include <string>

// gtest before Xlib: Xlib's macros (None, Bool, ...) break gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

namespace kavrix_test {

// Empty when the machine is headless; otherwise names what answered.
inline std::string x_server_that_answers() {
  unsetenv("DISPLAY");
  for (const char* name : {":99", ":0"}) {
    if (Display* d = XOpenDisplay(name)) {
      XCloseDisplay(d);
      return name;
    }
  }
  return {};
}

class HeadlessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string found = x_server_that_answers();
    if (!found.empty()) {
      FAIL() << "an X server answers on " << found
             << "; these tests need a machine where no X server is reachable "
                "(DISPLAY unset, nothing on :99 or :0), or the namespaces that "
                "hide the machine's servers from them";
    }
  }
};

}  // namespace kavrix_test

// Use in a test file: one line at namespace scope.
#define KAVRIX_HEADLESS_TESTS()                                                          \
  static ::testing::Environment* const kavrix_headless_env [[maybe_unused]] =          \
      ::testing::AddGlobalTestEnvironment(new ::kavrix_test::HeadlessEnvironment)
