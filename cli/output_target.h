// Where a capture goes: checks of an output path before anything is written,
// and a private in-memory file for pictures bound for a stream.
#pragma once

#include <string>

namespace kavrix_cli {

enum class TargetKind {
  file,       // a regular file, or a name that does not exist yet
  directory,  // an existing directory
  stream,     // an existing pipe, socket, terminal or other device
};

TargetKind classify_target(const std::string& path);

// Why a file cannot be created or written at `path`, as strerror words it
// ("No such file or directory", "Permission denied", "Not a directory",
// "Is a directory", "Read-only file system"); empty when nothing stands in
// the way. Looks at the folder (it must exist, be a folder, and be
// writable and searchable) and at an existing file.
std::string write_problem(const std::string& path);

// After a failed write: the reason write_problem gives, else empty, and the
// library's own message names the system's reason (a full disk, a file
// system that takes no new file such as /proc).
std::string write_failure_reason(const std::string& path);

// A capture made under a fresh name next to the file it is to replace, so
// that the file at `path` changes only once the capture has succeeded. The
// name keeps the path's extension (which chooses the format), and a link at
// `path` is followed and stays a link. The destructor removes the file
// unless it took its name.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // False where the capture should go to `path` itself: a name that is not
  // a regular file nor free (a device, /dev/stdout), a file with several
  // names (hard links) or of another owner, or a folder where no file can
  // be made.
  bool ok() const { return !path_.empty(); }
  // The fresh name to capture into.
  const std::string& path() const { return path_; }
  // Gives the capture the name of the file it replaces; 0 or the errno.
  // Without `replace`, a file that has that name meanwhile stays, and the
  // errno is EEXIST.
  int commit(bool replace = true);

 private:
  std::string target_;
  std::string path_;
};

// An anonymous file in memory, reachable by name through /proc/self/fd.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // Copies the whole file to `out_fd`; gives 0 or the errno of the failure.
  int copy_to(int out_fd) const;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
};

}  // namespace kavrix_cli
