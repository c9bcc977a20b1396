// Whether an X server can be there at all, before a capture asks the
// library: a display on this machine listens on its socket.
#pragma once

#include <string>

namespace kavrix_cli {

// Whether something listens on the local socket of display :N (the abstract
// socket, then the file in /tmp/.X11-unix). Makes no X request.
bool local_display_listens(int number);

// Empty when an X server may answer for `display_env` (the value of DISPLAY,
// null when unset); otherwise the message "no X server answered (DISPLAY=:5)".
// With DISPLAY unset, the library's next names :99 and :0 are looked at. A
// display on another host is left to the capture to find out.
std::string missing_x_server(const char* display_env);

}  // namespace kavrix_cli
