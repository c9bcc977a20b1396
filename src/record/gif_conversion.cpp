#include "record/gif_conversion.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <cstdio>
#include <cstring>

#include "common/file_size.h"

extern char** environ;

namespace kavrix {

std::vector<std::string> gif_conversion_arguments(const char* input_path, const char* output_path,
                                                  int fps, int final_delay_cs) {
  std::string graph = kGifFilterGraph;
  if (fps > kGifMaxFps) graph = "fps=" + std::to_string(kGifMaxFps) + "," + graph;
  std::vector<std::string> args = {"ffmpeg", "-y", "-i", std::string("file:") + input_path,
                                   "-filter_complex", graph};
  // At kGifMaxFps every frame lasts one step of the fps filter, the last too.
  if (final_delay_cs >= 0 && fps <= kGifMaxFps) {
    args.push_back("-final_delay");
    args.push_back(std::to_string(final_delay_cs));
  }
  args.push_back(std::string("file:") + output_path);
  return args;
}

int gif_final_delay_cs(int64_t timeline_frames, int fps) {
  if (timeline_frames <= 0 || fps <= 0) return -1;
  // Times of the time line in hundredths, rounded to the nearest.
  auto centiseconds = [fps](int64_t slot) { return (slot * 100 + fps / 2) / fps; };
  const int64_t delay = centiseconds(timeline_frames) - centiseconds(timeline_frames - 1);
  return static_cast<int>(std::min<int64_t>(delay, 65535));
}

namespace {

// The descriptor on which a child writes its -progress lines (pipe:3).
constexpr int kProgressFd = 3;

class SpawnSetup {
 public:
  // `progress_fd`, when 0 or more, becomes the child's kProgressFd; it must
  // be above kProgressFd itself.
  explicit SpawnSetup(int progress_fd = -1) {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = attr_ok_ &&
          posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
          posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
    if (progress_fd >= 0) {
      ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, progress_fd, kProgressFd) == 0;
    }
    [[maybe_unused]] const int first_closed = progress_fd >= 0 ? kProgressFd + 1 : kProgressFd;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed) == 0;
#endif
    // The worker runs with every signal blocked; the child must not inherit
    // that, nor handlers the host installed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A process group of its own: a Ctrl-C on the host's terminal, or a
    // signal sent to the host's group, leaves the conversion to finish.
    ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETPGROUP) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
  bool attr_ok_ = false;
};

// Gives `result` and, where there is room, the reason in `error`.
int conversion_failed(int result, char* error, std::size_t error_size, const char* reason,
                      int number = 0) {
  if (error && error_size > 0) {
    std::snprintf(error, error_size, "gif conversion failed: %s", reason);
    if (number != 0) {
      const std::size_t used = std::strlen(error);
      std::snprintf(error + used, error_size - used, " %d", number);
    }
  }
  return result;
}

}  // namespace

namespace {

// One ffmpeg child, and the read end of its progress pipe (-1: none, or
// at its end).
struct Child {
  pid_t pid = -1;
  int progress = -1;
  int64_t frames = 0;  // the latest frame=N it reported
  std::string pending;  // a line not yet whole
  int spawn_errno = 0;
  int status = -1;  // its wait status once waited for; -1 when it could not be
};

// Starts `args` (program name first); with `progress`, the child writes its
// -progress lines into a pipe read by Child::progress.
bool spawn(std::vector<std::string> args, bool progress, Child* child) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  int write_end = -1;
  if (progress) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      child->spawn_errno = errno;
      return false;
    }
    // Above the child's kProgressFd, so that dup2 gives it a fresh copy
    // (without close-on-exec) there.
    write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, kProgressFd + 1);
    (void)close(fds[1]);
    if (write_end < 0) {
      child->spawn_errno = errno;
      (void)close(fds[0]);
      return false;
    }
  }
  SpawnSetup setup(write_end);
  int rc = setup.ok() ? posix_spawnp(&child->pid, argv[0], setup.actions(), setup.attr(),
                                     argv.data(), environ)
                      : EAGAIN;
  if (write_end >= 0) (void)close(write_end);
  if (rc != 0) {
    child->pid = -1;
    child->spawn_errno = rc;
    if (fds[0] >= 0) (void)close(fds[0]);
    return false;
  }
  child->progress = fds[0];
  return true;
}

// Reads the progress lines of every child until each has closed its pipe,
// calling `heard` after each read that moved a count; then waits for each.
void follow(std::vector<Child>& children, const std::function<void()>& heard) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    for (Child& c : children) {
      if (c.progress >= 0) {
        fds.push_back({c.progress, POLLIN, 0});
        owners.push_back(&c);
      }
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      for (Child* c : owners) {
        (void)close(c->progress);
        c->progress = -1;
      }
      break;
    }
    bool moved = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child& c = *owners[i];
      char buffer[4096];
      const ssize_t got = read(c.progress, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (void)close(c.progress);
        c.progress = -1;
        continue;
      }
      c.pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = c.pending.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        const std::string_view line(c.pending.data() + start, nl - start);
        if (line.substr(0, 6) == "frame=") {
          int64_t n = 0;
          const auto r = std::from_chars(line.data() + 6, line.data() + line.size(), n);
          if (r.ec == std::errc() && n > c.frames) {
            c.frames = n;
            moved = true;
          }
        }
      }
      c.pending.erase(0, start);
    }
    if (moved && heard) heard();
  }
  for (Child& c : children) {
    if (c.pid < 0) continue;
    int status = 0;
    pid_t got;
    while ((got = waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    c.status = got == c.pid ? status : -1;  // -1: reaped elsewhere (SIGCHLD ignored)
    c.pid = -1;
  }
}

// Runs one child to its end; gives its Child (status -1 and spawn_errno
// when it could not start).
Child run_one(std::vector<std::string> args, bool progress,
              const std::function<void(const Child&)>& heard) {
  std::vector<Child> children(1);
  if (!spawn(std::move(args), progress, &children[0])) return children[0];
  follow(children, [&] {
    if (heard) heard(children[0]);
  });
  return children[0];
}

// The wait status as the conversion's result, with the reason in `error`.
int conversion_result(const Child& child, char* error, std::size_t error_size) {
  if (child.spawn_errno != 0) {
    return conversion_failed(-1, error, error_size, "could not start ffmpeg: errno",
                             child.spawn_errno);
  }
  const int status = child.status;
  if (status == -1) return conversion_failed(-1, error, error_size, "ffmpeg could not be waited for");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return conversion_failed(status, error, error_size, "exit status", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return conversion_failed(status, error, error_size, "killed by signal", WTERMSIG(status));
  }
  return status;
}

bool succeeded(const Child& c) { return c.spawn_errno == 0 && c.status == 0; }

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A private folder for the passes' files, removed with what it holds.
class PassFolder {
 public:
  explicit PassFolder(const char* beside) {
    std::string name = std::string(beside) + ".XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
  }
  ~PassFolder() {
    if (path_.empty()) return;
    for (const std::string& f : files_) (void)unlink(f.c_str());
    (void)rmdir(path_.c_str());
  }
  PassFolder(const PassFolder&) = delete;
  PassFolder& operator=(const PassFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A file mapped for reading, unmapped at the end.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    (void)close(fd);
  }
  ~MappedFile() {
    if (data_) (void)munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the joined parts into `output_path`, as ffmpeg -y would (an
// existing file is truncated and rewritten).
bool write_joined(const std::vector<std::string>& part_paths, const char* output_path) {
  std::vector<std::unique_ptr<MappedFile>> maps;
  std::vector<std::string_view> views;
  for (const std::string& p : part_paths) {
    maps.push_back(std::make_unique<MappedFile>(p));
    views.push_back(maps.back()->view());
  }
  std::vector<GifSlice> slices;
  if (!plan_gif_join(views, &slices)) return false;
  const int fd = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (const GifSlice& s : slices) {
    if (!(ok = write_all(fd, views[s.part].data() + s.offset, s.length))) break;
  }
  ok = ok && write_all(fd, ";", 1);  // the trailer
  ok = close(fd) == 0 && ok;
  return ok;
}

std::string frames_range_graph(int64_t first, int64_t end) {
  std::string graph = "[0:v]trim=start_frame=" + std::to_string(first);
  if (end >= 0) graph += ":end_frame=" + std::to_string(end);
  return graph + "[v];[v][1:v]paletteuse";
}

// The split conversion (see run_gif_conversion); false where it did not
// make the GIF, which the one command then makes.
bool run_split_conversion(const char* input_path, const char* output_path, int final_delay_cs,
                          const GifConversionInfo& info) {
  PassFolder folder(input_path);
  if (!folder.ok()) return false;
  const std::string palette = folder.file("palette.png");
  const std::string in = std::string("file:") + input_path;
  // The frame count of the progress: the recording's until the first pass
  // has counted them. Each frame is worked on twice: palette, then mapping.
  int64_t total = std::max<int64_t>(info.pictures, 1);
  auto report = [&](int64_t done) {
    info.report(static_cast<int>(std::min<int64_t>(99, done * 100 / (2 * total))));
  };
  // Pass 1: the palette, and the frames counted by a copy of the packets
  // into the null muxer (the first output, whose count -progress shows).
  const Child first = run_one({"ffmpeg", "-y", "-nostdin", "-progress", "pipe:3", "-i", in,
                               "-map", "0:v:0", "-c:v", "copy", "-f", "null", "-", "-map",
                               "0:v:0", "-vf", "palettegen", "-update", "1", "file:" + palette},
                              true, [&](const Child& c) { report(std::min(c.frames, total)); });
  if (!succeeded(first) || first.frames <= 0) return false;
  const int64_t frames = first.frames;
  total = frames;
  report(frames);

  const int parts = static_cast<int>(std::clamp<int64_t>(
      std::min<int64_t>(usable_processors(), frames / kGifMinPartFrames), 1, kGifMaxParts));
  const auto ranges = gif_part_ranges(frames, parts);
  std::vector<std::string> part_paths;
  std::vector<Child> children(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const bool last = i + 1 == ranges.size();
    // Every part but the last maps the next part's first frame too, which
    // the join leaves out: the muxer gives its own last frame the delay up
    // to it.
    std::vector<std::string> args = {"ffmpeg", "-y", "-nostdin", "-progress", "pipe:3",
                                     "-i", in, "-i", "file:" + palette, "-filter_complex",
                                     frames_range_graph(ranges[i].first,
                                                        last ? -1 : ranges[i].second + 1)};
    if (last && final_delay_cs >= 0) {
      args.push_back("-final_delay");
      args.push_back(std::to_string(final_delay_cs));
    }
    part_paths.push_back(parts == 1 ? std::string(output_path)
                                    : folder.file("part" + std::to_string(i) + ".gif"));
    args.push_back("file:" + part_paths.back());
    if (!spawn(std::move(args), true, &children[i])) {
      // Those started run to their end; the one command follows.
      follow(children, {});
      return false;
    }
  }
  follow(children, [&] {
    int64_t done = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      done += std::min(children[i].frames, ranges[i].second - ranges[i].first);
    }
    report(frames + done);
  });
  for (const Child& c : children) {
    if (!succeeded(c)) return false;
  }
  return parts == 1 || write_joined(part_paths, output_path);
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> gif_part_ranges(int64_t frames, int parts) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (frames <= 0 || parts <= 0) return ranges;
  parts = static_cast<int>(std::min<int64_t>(parts, frames));
  for (int i = 0; i < parts; ++i) ranges.emplace_back(frames * i / parts, frames * (i + 1) / parts);
  return ranges;
}

namespace {

// Where the block at `p` ends (a sub-block chain up to its zero length),
// or npos.
std::size_t after_sub_blocks(std::string_view d, std::size_t p) {
  while (p < d.size()) {
    const std::size_t n = static_cast<unsigned char>(d[p]);
    if (n == 0) return p + 1;
    p += n + 1;
  }
  return std::string_view::npos;
}

struct GifBlock {
  unsigned char kind;  // 0x21 an extension (label below), 0x2C an image
  unsigned char label;
  std::size_t begin, end;
};

// The header's length (through the global colour table) and the blocks up
// to the trailer; false for what is no whole GIF.
bool read_gif(std::string_view d, std::size_t* header, std::vector<GifBlock>* blocks) {
  if (d.size() < 13 || d.substr(0, 3) != "GIF") return false;
  const unsigned char flags = static_cast<unsigned char>(d[10]);
  std::size_t p = 13 + ((flags & 0x80) ? 3u * (2u << (flags & 7)) : 0u);
  if (p > d.size()) return false;
  *header = p;
  while (p < d.size()) {
    const unsigned char kind = static_cast<unsigned char>(d[p]);
    if (kind == 0x3B) return true;
    std::size_t end;
    unsigned char label = 0;
    if (kind == 0x21 && p + 2 <= d.size()) {
      label = static_cast<unsigned char>(d[p + 1]);
      end = after_sub_blocks(d, p + 2);
    } else if (kind == 0x2C && p + 11 <= d.size()) {
      const unsigned char f = static_cast<unsigned char>(d[p + 9]);
      const std::size_t q = p + 10 + ((f & 0x80) ? 3u * (2u << (f & 7)) : 0u) + 1;  // + LZW size
      end = q <= d.size() ? after_sub_blocks(d, q) : std::string_view::npos;
    } else {
      return false;
    }
    if (end == std::string_view::npos) return false;
    blocks->push_back({kind, label, p, end});
    p = end;
  }
  return false;  // no trailer
}

}  // namespace

bool plan_gif_join(const std::vector<std::string_view>& parts, std::vector<GifSlice>* slices) {
  slices->clear();
  if (parts.empty()) return false;
  std::vector<GifSlice> plan;
  std::size_t first_header = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t header = 0;
    std::vector<GifBlock> blocks;
    if (!read_gif(parts[i], &header, &blocks)) return false;
    if (i == 0) {
      first_header = header;
      plan.push_back({0, 0, header});
    } else if (header != first_header || parts[i].substr(6, header - 6) != parts[0].substr(6, header - 6)) {
      return false;  // another screen or palette
    }
    std::size_t keep = blocks.size();
    if (i + 1 < parts.size()) {
      // Its last frame: the image, and the graphic control just before it.
      std::size_t last_image = blocks.size();
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].kind == 0x2C) last_image = b;
      }
      if (last_image == blocks.size()) return false;
      keep = last_image;
      if (keep > 0 && blocks[keep - 1].kind == 0x21 && blocks[keep - 1].label == 0xF9) --keep;
    }
    for (std::size_t b = 0; b < keep; ++b) {
      if (i > 0 && blocks[b].kind == 0x21 && blocks[b].label == 0xFF) continue;  // the loop count
      plan.push_back({i, blocks[b].begin, blocks[b].end - blocks[b].begin});
    }
  }
  *slices = std::move(plan);
  return true;
}

bool join_gif_parts(const std::vector<std::string>& parts, std::string* out) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::vector<GifSlice> slices;
  if (!plan_gif_join(views, &slices)) return false;
  out->clear();
  for (const GifSlice& s : slices) out->append(views[s.part].substr(s.offset, s.length));
  out->push_back(';');
  return true;
}

int run_gif_conversion(const char* input_path, const char* output_path, int fps, char* error,
                       std::size_t error_size, int final_delay_cs, const GifConversionInfo* info) {
  // ffmpeg would wait in open() on a FIFO until a reader came.
  if (names_pipe_or_socket(output_path)) {
    return conversion_failed(-1, error, error_size, "output is a pipe or socket");
  }
  const bool large = info && info->pictures > 0 && info->width > 0 && info->height > 0 &&
                     info->pictures * info->width * static_cast<int64_t>(info->height) >=
                         kGifSplitPixels;
  // The share shown never goes back, also where the one command starts
  // over after the split one failed.
  int reported = -1;
  GifConversionInfo steady;
  if (info) {
    steady = *info;
    steady.report = [&reported, info](int percent) {
      if (percent <= reported) return;
      reported = percent;
      if (info->report) info->report(percent);
    };
  }
  if (large && fps <= kGifMaxFps &&
      run_split_conversion(input_path, output_path, final_delay_cs, steady)) {
    steady.report(100);
    return 0;
  }
  std::vector<std::string> args =
      gif_conversion_arguments(input_path, output_path, fps, final_delay_cs);
  if (large) args.insert(args.begin() + 1, {"-progress", "pipe:3"});
  // Frames of the GIF: at most kGifMaxFps a second.
  const int64_t total =
      large ? std::max<int64_t>(1, fps > kGifMaxFps ? info->pictures * kGifMaxFps / fps
                                                    : info->pictures)
            : 1;
  const Child child = run_one(std::move(args), large, [&](const Child& c) {
    if (steady.report) steady.report(static_cast<int>(std::min<int64_t>(99, c.frames * 100 / total)));
  });
  const int result = conversion_result(child, error, error_size);
  if (result == 0 && steady.report) steady.report(100);
  return result;
}

}  // namespace kavrix
