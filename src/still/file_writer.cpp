#include "still/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fresh_file.h"

namespace kavrix {

namespace {

// Why the latest still file of this thread failed (an errno), 0 while none
// did: the writers give their own codes, the messages the system's reason.
thread_local int g_write_errno = 0;

// Records errno as the reason, unless a reason is there already.
void note_errno() {
  if (g_write_errno == 0) g_write_errno = errno != 0 ? errno : EIO;
}

}  // namespace

int last_write_errno() { return g_write_errno; }

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

OutputFile open_for_writing(const char* path) {
  g_write_errno = 0;
  OutputFile out;
  std::string target, dir;
  int mode = -1;
  if (replacement_target(path, &target, &dir, &mode)) {
    std::string temp;
    const int fd = create_fresh_file(dir, ".kavrix-", ".tmp", 0666, &temp);
    // A file that is replaced keeps its permissions.
    if (fd >= 0 && mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      note_errno();
      ::close(fd);
      (void)::unlink(temp.c_str());
      return out;
    }
    if (fd >= 0) {
      out.fd = fd;
      out.regular = true;
      out.temp = std::move(temp);
      out.target = std::move(target);
      return out;
    }
    // A file that may be written but not replaced (its folder is not
    // writable) is written in place, as before; anything else fails here.
    struct stat st;
    const int refused = errno;
    if ((refused != EACCES && refused != EPERM) || stat(path, &st) != 0) {
      errno = refused;
      note_errno();
      return out;
    }
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    note_errno();
    return out;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    if (S_ISFIFO(st.st_mode)) errno = ESPIPE;  // a pipe is no file to write a picture to
    note_errno();
    close(fd);
    return out;
  }
  out.fd = fd;
  out.regular = S_ISREG(st.st_mode);
  out.keeps_old_bytes = out.regular && st.st_size > 0;
  return out;
}

GatheredFile::~GatheredFile() {
  if (fd_ >= 0) {
    cut();
    ::close(fd_);
    if (!temp_.empty()) (void)::unlink(temp_.c_str());
  }
}

void GatheredFile::put(const void* data, std::size_t n) {
  if (n == 0) return;
  if (n <= 16) {
    if (small_used_ + n > sizeof small_ || count_ == kMaxPieces) flush();
    uint8_t* at = small_ + small_used_;
    std::memcpy(at, data, n);
    small_used_ += n;
    // Continue the previous piece when it ends right there.
    if (count_ > 0 &&
        static_cast<uint8_t*>(iov_[count_ - 1].iov_base) + iov_[count_ - 1].iov_len == at) {
      iov_[count_ - 1].iov_len += n;
      return;
    }
    iov_[count_++] = {at, n};
    return;
  }
  if (count_ == kMaxPieces) flush();
  iov_[count_++] = {const_cast<void*>(data), n};
}

void GatheredFile::put_be32(uint32_t v) {
  uint8_t b[4];
  kavrix::put_be32(b, v);
  put(b, 4);
}

bool GatheredFile::flush() {
  struct iovec* v = iov_;
  int left = count_;
  while (ok_ && left > 0) {
    const ssize_t n = ::writev(fd_, v, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      note_errno();
      ok_ = false;
      break;
    }
    if (n == 0) {
      errno = EIO;
      note_errno();
      ok_ = false;
      break;
    }
    std::size_t done = static_cast<std::size_t>(n);
    written_ += static_cast<uint64_t>(n);
    while (left > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --left;
    }
    if (left > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  count_ = 0;
  small_used_ = 0;
  return ok_;
}

bool GatheredFile::close() {
  flush();
  const bool cut_ok = cut();
  if (!cut_ok) note_errno();
  const int fd = fd_;
  fd_ = -1;
  const bool closed = ::close(fd) == 0;
  if (!closed) note_errno();
  bool ok = ok_ && cut_ok && closed;
  if (!temp_.empty()) {
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
      note_errno();
      ok = false;
    }
    if (!ok) (void)::unlink(temp_.c_str());
  }
  return ok;
}

bool GatheredFile::cut() {
  if (!cut_) return true;
  cut_ = false;
  return ::ftruncate(fd_, static_cast<off_t>(written_)) == 0;
}

}  // namespace kavrix
