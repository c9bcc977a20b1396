#include "common/fresh_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kavrix {

namespace {

constexpr int kRandomLetters = kFreshNameLetters;
constexpr int kTries = 100;
// As the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

void random_letters(char* out, int n) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[kRandomLetters];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet: the clock and the process still make a name that
    // O_EXCL keeps safe, only guessable.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 12);
    for (uint8_t& b : bytes) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<uint8_t>(x >> 56);
    }
  }
  for (int i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string fresh_name(const std::string& prefix, const char* suffix) {
  char letters[kRandomLetters];
  random_letters(letters, kRandomLetters);
  std::string name = prefix;
  name.append(letters, kRandomLetters);
  name += suffix;
  return name;
}

int create_fresh_file(const std::string& dir, const char* prefix, const char* suffix,
                      mode_t mode, std::string* name) {
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  base += prefix;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    *name = fresh_name(base, suffix);
    const int fd =
        open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  name->clear();
  errno = error;
  return -1;
}

bool replacement_target(const char* path, std::string* target, std::string* dir, int* mode) {
  if (!path || !path[0]) return false;
  struct stat followed;
  const bool exists = stat(path, &followed) == 0;
  if (!exists && errno != ENOENT) return false;
  // A file of several names is written in place, so that every name keeps
  // seeing the one file (a new file would take only one of them); so is one
  // of another owner, which a new file of this process could not keep.
  if (exists && (!S_ISREG(followed.st_mode) || followed.st_nlink != 1 ||
                 followed.st_uid != geteuid())) {
    return false;
  }

  std::string name = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
      // A name still to be made (perhaps at the end of a dangling link),
      // where the file did not exist to begin with.
      if (errno != ENOENT || exists) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      // The file the path led to, by a name that leads there too (not so
      // for the magic links of /proc, whose text is no path).
      if (!exists || st.st_dev != followed.st_dev || st.st_ino != followed.st_ino) return false;
      break;
    }
    if (links == kMaxLinks) return false;
    // A link of /proc (/proc/self/fd/1, which /dev/stdout leads to) names an
    // open file: a new file at its name would not be the one the descriptor
    // writes to.
    const std::string link_folder = folder_of(name);
    struct statfs fs;
    if (statfs(link_folder.empty() ? "." : link_folder.c_str(), &fs) != 0 ||
        fs.f_type == PROC_SUPER_MAGIC) {
      return false;
    }
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(name.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return false;
    text.resize(static_cast<std::size_t>(n));
    if (text[0] == '/') {
      name = text;
    } else {
      name = link_folder.empty() ? text
                                 : (link_folder == "/" ? "/" + text : link_folder + "/" + text);
    }
  }
  if (name.empty() || name.back() == '/') return false;
  *dir = folder_of(name);
  *target = name;
  *mode = exists ? static_cast<int>(followed.st_mode & 07777) : -1;
  return true;
}

}  // namespace kavrix
