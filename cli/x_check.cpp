/*
 * Probes a local display's Unix sockets with a non-blocking connect and turns a failed probe into
 * an error text, while an empty string lets the capture go ahead.
 */
#include "x_check.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "display_arg.h"

namespace kavrix_cli {
namespace {

// Connects without waiting: a full queue (EAGAIN) still means a listener.
bool listens(const sockaddr_un& address, socklen_t length) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the capture find out
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  close(fd);
  // Other errors, such as ENOENT or ECONNREFUSED, count as no listener.
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

bool local_display_listens(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a zero byte, then the path, length without a terminator.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  // Abstract names are compared over their exact length, so passing the whole struct would make
  // the trailing zeros part of the name.
  if (listens(address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()))) {
    return true;
  }
  // The path moves one byte left; without clearing, its old last byte would remain and "X5" would
  // read "X55".
  std::memset(address.sun_path, 0, sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return listens(address, static_cast<socklen_t>(sizeof address));
}

std::string missing_x_server(const char* display_env) {
  // An empty DISPLAY counts as unset.
  if (!display_env || !display_env[0]) {
    if (local_display_listens(99) || local_display_listens(0)) return {};
    return "no X server answered (DISPLAY is not set; :99 and :0 were tried)";
  }
  const auto name = parse_display_name(display_env);
  if (!name) return std::string("no X server answered (DISPLAY=") + display_env +
                    " is not a display name)";
  // Testing local() first keeps a remote name from probing this machine's socket of the same
  // number.
  if (!name->local() || local_display_listens(name->number)) return {};
  return std::string("no X server answered (DISPLAY=") + display_env + ")";
}

}  // namespace kavrix_cli
