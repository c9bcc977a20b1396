/*
 * Decides how a capture reaches its output path and moves it there. PendingFile resolves links to
 * the final name, creates a temporary file in that same folder, and commit renames it onto the
 * target; when any step of the setup fails, path_ stays empty and ok() is false, so callers test
 * ok() before they use path() or commit(). MemoryFile holds a picture in memory under a /proc name
 * until copy_to sends it to a descriptor. The free functions only inspect a path and change
 * nothing.
 */
#include "output_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// The name a new file for `path` takes: `path`, or the end of the links it
// leads through; empty where none should be made (see PendingFile::ok).
std::string replaced_name(const std::string& path) {
  struct stat followed;
  const bool exists = stat(path.c_str(), &followed) == 0;
  if (!exists && errno != ENOENT) return {};
  // A rename puts a new file under one name: other hard links would keep the old contents, and the
  // owner would change.
  if (exists && (!S_ISREG(followed.st_mode) || followed.st_nlink != 1 ||
                 followed.st_uid != geteuid())) {
    return {};
  }
  std::string name = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
      // If stat found a file, the walk must end at it; a name that is gone by now means the path
      // changed in between.
      if (errno != ENOENT || exists) return {};
      return name;
    }
    if (!S_ISLNK(st.st_mode)) {
      // Device and inode show that following the links by hand led to the same file stat reached.
      if (!exists || st.st_dev != followed.st_dev || st.st_ino != followed.st_ino) return {};
      return name;
    }
    // Links of /proc (where /dev/stdout leads) name open files, not paths.
    const std::string folder = std::filesystem::path(name).parent_path().string();
    struct statfs fs;
    // The limit of 40 links ends a walk that runs in a circle.
    if (links == 40 || statfs(folder.empty() ? "." : folder.c_str(), &fs) != 0 ||
        fs.f_type == PROC_SUPER_MAGIC) {
      return {};
    }
    std::string text(4096, '\0');
    const ssize_t n = readlink(name.c_str(), text.data(), text.size());
    // readlink cuts long text silently and adds no terminator, so a full buffer counts as too
    // long.
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return {};
    text.resize(static_cast<std::size_t>(n));
    // A relative link counts from the folder that holds it: out/latest.png pointing to a.png gives
    // out/a.png.
    name = text[0] == '/' || folder.empty() ? text : folder + "/" + text;
  }
}

}  // namespace

PendingFile::PendingFile(const std::string& path) {
  target_ = replaced_name(path);
  if (target_.empty() || target_.back() == '/') return;
  const std::filesystem::path target(target_);
  const std::string extension = target.extension().string();
  const std::string folder = target.parent_path().string();
  // Sharing the target's folder lets rename work, as it cannot cross file systems. For
  // out/shot.png the template is out/.kavrix-XXXXXX.png, and mkostemps is told to leave the 4
  // characters of ".png" alone.
  std::string name = (folder.empty() ? std::string() : folder + "/") + ".kavrix-XXXXXX" + extension;
  const int fd = mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) return;
  // The mode of the file replaced, else that of any new file (mkostemps
  // gives 0600); the program reads the umask before it has threads.
  const mode_t mask = umask(0);
  // The umask can be read only by setting it, so the old value goes back at once.
  umask(mask);
  struct stat old;
  // With a umask of 022 a new file gets 0644.
  const mode_t mode = stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~mask);
  const bool moded = fchmod(fd, mode) == 0;
  close(fd);
  if (!moded) {
    unlink(name.c_str());
    return;
  }
  path_ = name;
}

PendingFile::~PendingFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

int PendingFile::commit(bool replace) {
  // On failure path_ stays set, so the caller may try again and the destructor still removes the
  // temporary file.
  if (replace ? rename(path_.c_str(), target_.c_str()) != 0
              : renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(),
                          RENAME_NOREPLACE) != 0) {
    return errno;
  }
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking it and
  // turns ok() false.
  path_.clear();
  return 0;
}

TargetKind classify_target(const std::string& path) {
  struct stat st;
  // Any stat failure counts as a file, not just a free name; write_problem is what gives the
  // reason.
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
  // Adding a name to a folder takes both write and search permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

std::string write_failure_reason(const std::string& path) { return write_problem(path); }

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
    // pread works from its own offset and leaves the descriptor's position alone, so each call
    // copies from the start.
    const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    offset += got;
    for (ssize_t done = 0; done < got;) {
      // A pipe or socket may take only part of the data, so the rest is offered again until the
      // whole block is out.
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
