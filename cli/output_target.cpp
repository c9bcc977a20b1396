#include "output_target.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kavrix_cli {
namespace {

std::string folder_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

TargetKind classify_target(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return TargetKind::file;
  if (S_ISDIR(st.st_mode)) return TargetKind::directory;
  if (S_ISREG(st.st_mode)) return TargetKind::file;
  return TargetKind::stream;
}

std::string write_problem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
  }
  if (errno != ENOENT) return std::strerror(errno);  // ENOTDIR, EACCES on the way, ...
  const std::string folder = folder_of(path);
  if (stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

std::string write_failure_reason(const std::string& path) {
  if (std::string problem = write_problem(path); !problem.empty()) return problem;
  struct statvfs fs;
  if (statvfs(folder_of(path).c_str(), &fs) == 0 && fs.f_bavail == 0) {
    return std::strerror(ENOSPC);
  }
  return {};
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("kavrix-shot", MFD_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

int MemoryFile::copy_to(int out_fd) const {
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    offset += got;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out_fd, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace kavrix_cli
