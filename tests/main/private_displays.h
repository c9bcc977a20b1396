// X displays of a test's own.
//
// The library falls back to ":99" and ":0" when DISPLAY leads nowhere, so a
// test that expects no X server must not see one there, and a test that
// starts servers must not meet those of other tests. enter_private_displays()
// puts the process into namespaces of its own:
//   - network: only a loopback interface, so TCP ports and the abstract
//     sockets of X servers (@/tmp/.X11-unix/X<n>) are private;
//   - mount: /tmp/.X11-unix is an empty tmpfs, so the socket files are too,
//     and so is /var/lib/xkb, where servers of the same number would share
//     their compiled keymap; /proc shows this namespace's processes;
//   - PID: the caller's code runs in a child; when it ends, for whatever
//     reason, the kernel ends every process it left in the namespace (the
//     X servers it started among them).
// Without root, a user namespace mapping the caller's own user and group
// gives the rights for that. KAVRIX_TEST_PRIVATE_DISPLAYS=1 in the
// environment marks a process (and its children) as inside.
#pragma once

#include <string>

namespace kavrix_test {

enum class PrivateDisplays {
  entered,      // now inside; this is the child that runs the tests
  already,      // the environment says so: a parent entered them
  unavailable,  // namespaces are not allowed here; nothing changed
};

// Call while the process has a single thread (first thing in main). On
// `entered`, the calling process has become the namespace's keeper and only
// returns in the child; the keeper exits with the child's status (128 + the
// signal for a child ended by a signal). `why` receives the reason on
// `unavailable`.
PrivateDisplays enter_private_displays(std::string* why);

// True where KAVRIX_TEST_PRIVATE_DISPLAYS=1.
bool in_private_displays();

}  // namespace kavrix_test
