#include "common/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kavrix {

int64_t file_size_of(const char* path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, forever if none
  // comes. A FIFO cannot seek, so it measures 0 like a missing file.
  // A directory opens too, and ext4 gives its end as the largest offset.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  off_t pos = -1;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) pos = lseek(fd, 0, SEEK_END);
  close(fd);
  return pos < 0 ? 0 : static_cast<int64_t>(pos);
}

bool names_pipe_or_socket(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace kavrix
