// Faults and abuse without an X server: a full disk, output names a host may
// pass by accident or on purpose, and hostile options texts, each through the
// exported functions. Nothing may crash, hang, connect anywhere or write
// anything but the named file.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/headless.h"
#include "support/media_probe.h"
#include "support/png_decode.h"
#include "support/process_resources.h"
#include "support/recording_jobs.h"
#include "support/temp_dir.h"
#include "support/untouched_listeners.h"
#include "support/wait_until.h"
#include "record/job_table.h"
#include "kavrix.h"

KAVRIX_HEADLESS_TESTS();

namespace {

using kavrix_test::file_exists;
using kavrix_test::list_directory;
using kavrix_test::TempDir;

constexpr const char* kSmallShot = "{\"region\":{\"w\":16,\"h\":8}}";
constexpr const char* kSmallJob = "{\"fps\":30,\"region\":{\"w\":64,\"h\":64}}";

// A file system of its own on a directory, gone with the object. As root,
// permissions stop nothing, so read-only and full disks need a mount.
class ScopedMount {
 public:
  ScopedMount(const std::string& dir, unsigned long flags, const std::string& data) : dir_(dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, data.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::string("mount -t tmpfs -o ") + data + " refused: " + std::strerror(errno);
    }
  }
  ~ScopedMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system under `path` until a write fails; leaves `keep`
// bytes free as near as the file system allows.
void fill_up(const std::string& path, int64_t keep) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(path.c_str(), &vfs), 0);
  const int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) * vfs.f_frsize;
  const int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(4096, 'f');
  int64_t left = free_bytes - keep;
  while (left > 0) {
    const ssize_t n = write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(left, 4096)));
    if (n <= 0) break;
    left -= n;
  }
  close(fd);
}

int64_t free_bytes_of(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * vfs.f_frsize;
}

int64_t size_on_disk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string size_mb_text(int64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "\"size_mb\":%.2f,", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// Runs `call` on a thread of its own; when it has not returned after
// `seconds`, runs `unblock` (so that the test can end) and gives false.
bool returns_within(int seconds, const std::function<void()>& call,
                    const std::function<void()>& unblock) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  const bool in_time = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  return in_time;
}

class Faults : public ::testing::Test {
 protected:
  void TearDown() override { kavrix_test::stop_all_jobs(); }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// A full disk

TEST_F(Faults, FullDiskFailsScreenshotsWithTheirMessageAndLeavesReportsAlone) {
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ScopedMount mounted(disk, 0, "size=256k");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();
  fill_up(disk, 0);

  // A report from before the failures, which they must leave as it is.
  const char* good = nullptr;
  ASSERT_EQ(kavrix_screenshot(dir_.file("before.png").c_str(), kSmallShot, &good), 0);
  const std::string good_text = good;

  struct Case {
    std::string path;
    const char* options;
  };
  const Case cases[] = {
      {disk + "/tiny.png", "{\"region\":{\"w\":2,\"h\":2}}"},       // fits the stdio buffer
      {disk + "/large.png", "{\"region\":{\"w\":512,\"h\":512}}"},  // fails in the middle
      {"/dev/full", kSmallShot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* report = good;
    EXPECT_EQ(kavrix_screenshot(c.path.c_str(), c.options, &report), -4);
    EXPECT_EQ(std::string(kavrix_last_error()),
              "failed to write PNG file '" + c.path + "': rc -3 (No space left on device)");
    EXPECT_EQ(report, good);
    EXPECT_EQ(std::string(good), good_text);
  }
  // Room again: the next screenshot there works.
  ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
  ASSERT_EQ(kavrix_screenshot((disk + "/large.png").c_str(), kSmallShot, nullptr), 0);
  EXPECT_TRUE(kavrix_test::decode_png(disk + "/large.png").ok);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Faults, AStillThatDoesNotFitLeavesTheOldFileByteForByte) {
  // The new picture is written beside the old one and replaces it only when
  // whole: on a full disk the old file keeps every byte, also through a
  // link, and no half-written file stays behind.
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ScopedMount mounted(disk, 0, "size=256k");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();
  const std::string old_bytes(20000, 'o');
  const std::vector<uint8_t> pixels(size_t(512) * 512 * 4, 0x5A);
  struct Case {
    const char* name;
    const char* link;  // written through this link to `name`, or nullptr
    std::function<int32_t(const std::string&)> write;
  };
  const char* large = "{\"region\":{\"w\":512,\"h\":512}}";
  const Case cases[] = {
      {"old.png", nullptr,
       [&](const std::string& p) { return kavrix_screenshot(p.c_str(), large, nullptr); }},
      {"old.jpg", nullptr,
       [&](const std::string& p) {
         return kavrix_screenshot(p.c_str(), "{\"region\":{\"w\":512,\"h\":512},\"quality\":100}",
                                  nullptr);
       }},
      {"linked.png", "link.png",
       [&](const std::string& p) { return kavrix_screenshot(p.c_str(), large, nullptr); }},
      {"raw.png", nullptr,
       [&](const std::string& p) {
         return write_png_rgba(p.c_str(), 512, 512, pixels.data(), 0) == -3 ? -4 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((disk + "/filler").c_str());
    const std::string path = disk + "/" + c.name;
    { std::ofstream(path, std::ios::binary) << old_bytes; }
    std::vector<std::string> expected = {"filler", c.name};
    std::string written = path;
    if (c.link) {
      written = disk + "/" + c.link;
      ASSERT_EQ(symlink(c.name, written.c_str()), 0);
      expected.push_back(c.link);
    }
    std::sort(expected.begin(), expected.end());
    fill_up(disk, 0);
    EXPECT_EQ(c.write(written), -4);
    EXPECT_EQ(read_whole(path), old_bytes);
    EXPECT_EQ(list_directory(disk), expected);
    unlink(path.c_str());
    if (c.link) unlink(written.c_str());
  }
}

TEST_F(Faults, ARecordingWhoseFileCannotBeSetUpLeavesTheOldFile) {
  // On a full disk a Matroska header cannot be written: the job fails before
  // its first picture, and the file that had the name keeps every byte.
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ScopedMount mounted(disk, 0, "size=256k");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();
  const std::string path = disk + "/keep.mkv";
  const std::string old_bytes(20000, 'o');
  { std::ofstream(path, std::ios::binary) << old_bytes; }
  fill_up(disk, 0);
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), kSmallJob, &job), 0) << kavrix_last_error();
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_NE(std::string(report).find("\"error\":\"avformat_write_header failed"),
            std::string::npos)
      << report;
  EXPECT_EQ(kavrix::g_jobs[job - 1].frames.load(), 0);
  EXPECT_EQ(read_whole(path), old_bytes);
  EXPECT_EQ(list_directory(disk), (std::vector<std::string>{"filler", "keep.mkv"}));
}

TEST_F(Faults, GifJobsNeverWriteThroughNamesPutInTheirWay) {
  // The intermediate file gets a fresh name: a link at the name it used to
  // have, and a file there, stay as they are, and the GIF is still made.
  const std::string victim = dir_.file("victim.txt");
  const std::string other = dir_.file("other.gif.tmp.mp4");
  { std::ofstream(victim) << "victim"; }
  { std::ofstream(other) << "a file of the user's"; }
  ASSERT_EQ(symlink("victim.txt", dir_.file("clip.gif.tmp.mp4").c_str()), 0);
  for (const char* name : {"clip.gif", "other.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), "{\"gif\":true,\"fps\":10,\"region\":{\"w\":32,\"h\":32}}",
                           &job),
              0)
        << kavrix_last_error();
    ASSERT_TRUE(kavrix_test::wait_for_frames(job, 3));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_EQ(std::string(report).find("\"error\""), std::string::npos) << report;
    EXPECT_EQ(read_whole(path).substr(0, 4), "GIF8");
  }
  EXPECT_EQ(read_whole(victim), "victim");
  EXPECT_EQ(read_whole(other), "a file of the user's");
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("clip.gif.tmp.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(list_directory(dir_.path()),
            (std::vector<std::string>{"clip.gif", "clip.gif.tmp.mp4", "other.gif",
                                      "other.gif.tmp.mp4", "victim.txt"}));
}

TEST_F(Faults, FinishingWithoutRoomKeepsTheFragmentedFileWhole) {
  // At the stop an MP4 is written again beside itself, which needs its size
  // once more. Without that room the fragmented file stays: complete, and
  // playing to its end.
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ScopedMount mounted(disk, 0, "size=4m");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();
  const std::string path = disk + "/long.mp4";
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(path.c_str(), "{\"fps\":30,\"region\":{\"w\":640,\"h\":480}}", &job),
            0);
  // More than half of the disk, and a fragment (about 1 MB at this size)
  // short of full.
  kavrix_test::wait_until([&] { return size_on_disk(path) >= 2300 * 1024; },
                          std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_GE(size_on_disk(path), 2300 * 1024);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  const std::string text = report;
  EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  const std::vector<std::string> boxes = kavrix_test::top_level_boxes(path);
  EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 1) << "still in fragments";
  const auto probed = kavrix_test::probe_media(path);
  ASSERT_TRUE(probed.ok) << probed.error;
  ASSERT_NE(probed.video(), nullptr);
  EXPECT_EQ(probed.video()->packets, kavrix::g_jobs[job - 1].frames.load());
  const auto decoded = kavrix_test::decode_every_packet(path);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.failed, 0);
  EXPECT_EQ(list_directory(disk), std::vector<std::string>{"long.mp4"}) << "no temporary file";
}

TEST_F(Faults, RecordingsOntoAFullDiskStopWithAnHonestReport) {
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  ScopedMount mounted(disk, 0, "size=256k");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();

  struct Case {
    const char* name;
    const char* options;
    int64_t keep;       // bytes left free before the start
    bool whole_frames;  // the file holds frames that play
  };
  // A large, busy picture at a high rate fills what is left within a few
  // dozen frames; at a lower rate whole fragments go to the file first.
  const char* busy = "{\"fps\":30,\"bitrate_kbps\":50000,\"region\":{\"w\":320,\"h\":240}}";
  const char* steady = "{\"fps\":30,\"bitrate_kbps\":1000,\"region\":{\"w\":320,\"h\":240}}";
  const Case cases[] = {
      {"full.mp4", busy, 0, false},
      {"full.mkv", busy, 0, false},
      {"fills.mp4", busy, 48 * 1024, false},
      {"fills.mkv", busy, 48 * 1024, true},
      {"fragments.mp4", steady, 200 * 1024, true},
      {"clusters.mkv", steady, 200 * 1024, true},
      {"full.gif", "{\"fps\":30,\"gif\":true,\"region\":{\"w\":320,\"h\":240}}", 16 * 1024,
       false},
  };
  const std::string no_space = std::string(" (") + std::strerror(ENOSPC) + ")\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((disk + "/filler").c_str());
    fill_up(disk, c.keep);
    const std::string path = disk + "/" + c.name;
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), c.options, &job), 0) << kavrix_last_error();
    // With no room at all the header may already fail, which ends the
    // worker at once; otherwise the job records on while its writes fail.
    const bool recording = kavrix_test::wait_for_frames(job, 45);
    EXPECT_TRUE(recording || c.keep == 0) << "the worker gave up with room on the disk";
    // The status shows the failed write while the job still runs, not only
    // after its stop; encoding ends there, and the frames go on counting.
    std::string status;
    kavrix_test::wait_until(
        [&] {
          const char* text = nullptr;
          if (kavrix_status(job, &text) == 0) status = text;
          return status.find("\"error\"") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    EXPECT_NE(status.find("\"error\""), std::string::npos) << "not shown while recording";
    if (recording) {
      EXPECT_EQ(kavrix::g_jobs[job - 1].finished.load(), 0) << "the worker ended at the failure";
      EXPECT_NE(status.find(no_space), std::string::npos) << status;
    }
    const int64_t free_while_recording = free_bytes_of(disk);
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    if (recording) {
      EXPECT_NE(std::string(report).find(no_space), std::string::npos) << report;
    } else {
      EXPECT_NE(std::string(report).find("\"error\":"), std::string::npos) << report;
    }
    // A Matroska file may hold its cluster back until the end; a GIF job's
    // intermediate file is gone after the stop; an MP4 is cut back to its
    // last whole fragment at the failure, which the reason shows.
    if (std::string(report).find(no_space) == std::string::npos) {
      EXPECT_LT(std::min(free_while_recording, free_bytes_of(disk)), 8 * 1024)
          << "the disk never filled up";
    }
    const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
    if (recording) {
      EXPECT_GE(frames, 45);
    } else {
      EXPECT_EQ(frames, 0);
      EXPECT_FALSE(file_exists(path)) << "a file whose header failed stays behind";
    }
    const int64_t on_disk = std::max<int64_t>(size_on_disk(path), 0);
    std::printf("[ figures  ] %s: %lld frames, %lld bytes on disk, report %s\n", c.name,
                static_cast<long long>(frames), static_cast<long long>(on_disk), report);
    EXPECT_NE(std::string(report).find(size_mb_text(on_disk)), std::string::npos)
        << report << " but " << on_disk << " bytes on disk";
    EXPECT_NE(std::string(report).find("\"frames\":" + std::to_string(frames) + ","),
              std::string::npos)
        << report;
    EXPECT_TRUE(kavrix_test::gif_intermediates_of(path).empty());
    if (c.whole_frames) {
      // What reached the disk plays: its packets decode up to the cut.
      const auto probed = kavrix_test::probe_media(path);
      ASSERT_TRUE(probed.ok) << probed.error;
      ASSERT_NE(probed.video(), nullptr);
      EXPECT_GT(probed.video()->packets, 0);
      EXPECT_LE(probed.video()->packets, frames);
      const auto decoded = kavrix_test::decode_every_packet(path);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_GT(decoded.packets, 0);
      EXPECT_EQ(decoded.failed, 0);
    }
    std::vector<std::string> expected = {"filler"};
    if (file_exists(path)) expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_directory(disk), expected);
    unlink(path.c_str());
  }

  // The device that is always full: the writes fail, the job still ends
  // and the report shows what is there (a device of size 0).
  int32_t job = 0;
  ASSERT_EQ(kavrix_start("/dev/full", kSmallJob, &job), 0);
  kavrix_test::wait_for_finished(job, 2000);
  const char* report = nullptr;
  ASSERT_EQ(kavrix_stop(job, &report), 0);
  EXPECT_NE(std::string(report).find("\"size_mb\":0.00,"), std::string::npos) << report;
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0) << "the device is gone";
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---------------------------------------------------------------------------
// Output names

// Sends the host's standard output into a file for its lifetime, so that a
// name such as "pipe:1" that wrote there would show.
// No check may run meanwhile: its message would land in the file too.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path) : path_(path) {
    fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~CapturedStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  int64_t bytes() const { return size_on_disk(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

enum class Outcome {
  file,       // the named file, complete
  no_file,    // screenshot -4 (rc -2); recording 0 frames; nothing written
  refused,    // the call itself gives -1
};

struct NameCase {
  const char* label;
  std::string shot_name, video_name;  // relative to the case's directory
  Outcome shot, video;
  std::function<void(const std::string& dir)> setup;  // may be empty
};

std::string nested_name(size_t total, const char* ending) {
  std::string name;
  while (total - name.size() > 250) name += std::string(200, 'd') + "/";  // NAME_MAX is 255
  name += std::string(total - name.size() - std::strlen(ending), 'n') + ending;
  return name;
}

void make_dirs_for(const std::string& dir, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    mkdir((dir + "/" + name.substr(0, slash)).c_str(), 0755);
  }
}

// Everything under `dir`, as relative names, sorted: a stray file anywhere
// shows.
std::vector<std::string> all_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::path(it->path()).lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Faults, OutputNamesGiveACodeOrExactlyTheNamedLocalFile) {
  // Where a name may lead to a connection: a TCP listener on 127.0.0.1 and a
  // Unix socket in the directory, both of which must never see a client.
  kavrix_test::UntouchedListeners listeners(dir_.file("listener.sock"));
  ASSERT_TRUE(listeners.ok()) << listeners.error();
  const std::string port = std::to_string(listeners.port());
  const std::vector<NameCase> cases = {
      {"tcp URL, no such directories", "tcp://127.0.0.1:" + port + "/x.png",
       "tcp://127.0.0.1:" + port + "/x.mp4", Outcome::no_file, Outcome::no_file, {}},
      {"pipe:1", "pipe:1", "pipe:1", Outcome::file, Outcome::no_file, {}},
      {"pipe:1 with an extension", "pipe:1.png", "pipe:1.mp4", Outcome::file, Outcome::file, {}},
      {"concat", "concat:a|b.png", "concat:a|b.mp4", Outcome::file, Outcome::file, {}},
      {"leading dash", "-x.png", "-x.mp4", Outcome::file, Outcome::file, {}},
      {"only a dash and an extension", "-.png", "-.mkv", Outcome::file, Outcome::file, {}},
      {"blanks", " a  b .png", " a  b .mp4", Outcome::file, Outcome::file, {}},
      {"quotes", "q\"'`$(x).png", "q\"'`$(x).mp4", Outcome::file, Outcome::file, {}},
      {"newline and tab", "new\nline\t.png", "new\nline\t.mkv", Outcome::file, Outcome::file, {}},
      {"not UTF-8", "\xff\xfe\x80.png", "\xff\xfe\x80.mp4", Outcome::file, Outcome::file, {}},
      {"a directory", "adir.png", "adir.mp4", Outcome::no_file, Outcome::no_file,
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/adir.png").c_str(), 0755), 0);
         ASSERT_EQ(mkdir((d + "/adir.mp4").c_str(), 0755), 0);
       }},
      {"a missing directory", "nodir/x.png", "nodir/x.mp4", Outcome::no_file, Outcome::no_file, {}},
      {"a Unix socket", "sock.png", "sock.mp4", Outcome::no_file, Outcome::no_file,
       [](const std::string& d) {
         for (const char* n : {"sock.png", "sock.mp4"}) {
           const int s = socket(AF_UNIX, SOCK_STREAM, 0);
           sockaddr_un un{};
           un.sun_family = AF_UNIX;
           std::snprintf(un.sun_path, sizeof un.sun_path, "%s/%s", d.c_str(), n);
           ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
           close(s);
         }
       }},
      {"a FIFO", "fifo.png", "fifo.mp4", Outcome::no_file, Outcome::no_file,
       [](const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/fifo.png").c_str(), 0644), 0);
         ASSERT_EQ(mkfifo((d + "/fifo.mp4").c_str(), 0644), 0);
       }},
      {"a symlink to a file beside it", "link.png", "link.mp4", Outcome::file, Outcome::file,
       [](const std::string& d) {
         ASSERT_EQ(symlink("target.png", (d + "/link.png").c_str()), 0);
         ASSERT_EQ(symlink("target.mp4", (d + "/link.mp4").c_str()), 0);
       }},
      {"1023 bytes", nested_name(1023, ".png"), nested_name(1023, ".mp4"), Outcome::file,
       Outcome::file, {}},
      {"1024 bytes", nested_name(1024, ".png"), nested_name(1024, ".mp4"), Outcome::file,
       Outcome::refused, {}},
  };

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir here;
    const std::string d = here.path();
    if (c.setup) c.setup(d);
    if (c.shot_name.size() > 1000) {
      make_dirs_for(d, c.shot_name);
      make_dirs_for(d, c.video_name);
    }
    const std::vector<std::string> before = all_files(d);
    kavrix_test::ScopedCwd cwd(d);
    const kavrix_test::ProcessResources fds_before = kavrix_test::take_process_resources();

    // The screenshot, by the relative name.
    const char* report = nullptr;
    int32_t rc = 0;
    ASSERT_TRUE(returns_within(
        30, [&] { rc = kavrix_screenshot(c.shot_name.c_str(), kSmallShot, &report); },
        [&] { close(open((d + "/" + c.shot_name).c_str(), O_RDONLY | O_NONBLOCK)); }))
        << "kavrix_screenshot hung";
    if (c.shot == Outcome::file) {
      EXPECT_EQ(rc, 0) << kavrix_last_error();
      const kavrix_test::DecodedPng png = kavrix_test::decode_png(d + "/" + c.shot_name);
      EXPECT_TRUE(png.ok) << png.error;
      EXPECT_EQ(png.width, 16u);
    } else {
      EXPECT_EQ(rc, -4);
      // The writer's code, then the system's reason, which differs by case.
      const std::string error = kavrix_last_error();
      const std::string head = "failed to write PNG file '" + c.shot_name + "': rc -2 (";
      EXPECT_EQ(error.substr(0, head.size()), head) << error;
      EXPECT_EQ(error.back(), ')') << error;
    }

    // The recording, by the relative name.
    int32_t job = 0;
    rc = kavrix_start(c.video_name.c_str(), kSmallJob, &job);
    if (c.video == Outcome::refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(kavrix_last_error(), "output path too long");
    } else {
      ASSERT_EQ(rc, 0) << kavrix_last_error();
      if (c.video == Outcome::file) {
        EXPECT_TRUE(kavrix_test::wait_for_frames(job, 3));
      } else {
        EXPECT_TRUE(kavrix_test::wait_for_finished(job, 20000))
            << "the worker did not give up on its own";
      }
      // While the job runs (or after its worker gave up): no socket and no
      // pipe of its own.
      const kavrix_test::ProcessResources during = kavrix_test::take_process_resources();
      EXPECT_EQ(during.sockets(), fds_before.sockets()) << kavrix_test::new_fds(fds_before, during);
      EXPECT_EQ(during.pipes(), fds_before.pipes()) << kavrix_test::new_fds(fds_before, during);
      const char* stopped = nullptr;
      ASSERT_TRUE(returns_within(
          30, [&] { rc = kavrix_stop(job, &stopped); },
          [&] { close(open((d + "/" + c.video_name).c_str(), O_RDONLY | O_NONBLOCK)); }))
          << "kavrix_stop hung";
      EXPECT_EQ(rc, 0);
      const int64_t frames = kavrix::g_jobs[job - 1].frames.load();
      if (c.video == Outcome::file) {
        const auto probed = kavrix_test::probe_media(d + "/" + c.video_name);
        EXPECT_TRUE(probed.ok) << probed.error;
        if (probed.video()) {
          EXPECT_EQ(probed.video()->packets, frames);
        }
      } else {
        EXPECT_EQ(frames, 0);
        EXPECT_NE(std::string(stopped).find("\"size_mb\":0.00,\"duration_s\":0.00,\"frames\":0,"),
                  std::string::npos)
            << stopped;
      }
    }

    EXPECT_FALSE(listeners.contacted()) << "something connected to a listener";

    // Exactly the named files appeared, nothing else (a symlink's target
    // is the file its name leads to).
    std::vector<std::string> expected = before;
    const auto add = [&](const std::string& name) {
      expected.push_back(name.rfind("link.", 0) == 0 ? "target" + name.substr(4) : name);
    };
    if (c.shot == Outcome::file) add(c.shot_name);
    if (c.video == Outcome::file) add(c.video_name);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(all_files(d), expected);
  }
}

TEST_F(Faults, PipeNamesNeverReachStandardOutput) {
  kavrix_test::ScopedCwd cwd(dir_.path());
  const char* const names[] = {"pipe:1", "pipe:", "pipe:1.mp4", "pipe:1.mkv", "-"};
  int32_t shot_rc[5], start_rc[5], stop_rc[5];
  bool shot_png[5];
  int64_t frames[5];
  int64_t written = -1;
  {
    CapturedStdout out(dir_.file("stdout"));
    for (int i = 0; i < 5; ++i) {
      shot_rc[i] = kavrix_screenshot(names[i], kSmallShot, nullptr);
      shot_png[i] = kavrix_test::decode_png(dir_.file(names[i])).ok;
      int32_t job = 0;
      start_rc[i] = kavrix_start(names[i], kSmallJob, &job);
      stop_rc[i] = -9;
      frames[i] = -1;
      if (start_rc[i] == 0) {
        kavrix_test::wait_for_frames(job, 3);
        stop_rc[i] = kavrix_stop(job, nullptr);
        frames[i] = kavrix::g_jobs[job - 1].frames.load();
      }
    }
    written = out.bytes();
  }
  EXPECT_EQ(written, 0) << "something was written to standard output";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    // A screenshot is never written under a video's name; the others are
    // PNG files of that name.
    const bool video_name = std::strchr(names[i], '.') != nullptr;
    EXPECT_EQ(shot_rc[i], video_name ? -1 : 0);
    EXPECT_EQ(shot_png[i], !video_name);
    EXPECT_EQ(start_rc[i], 0);
    EXPECT_EQ(stop_rc[i], 0);
    // Names without an extension name no container; the others are files.
    if (std::strchr(names[i], '.') == nullptr) {
      EXPECT_EQ(frames[i], 0);
    } else {
      EXPECT_GE(frames[i], 3);
    }
  }
}

TEST_F(Faults, GifJobWhoseNameIsAFifoStopsWithoutWaitingForAReader) {
  const std::string fifo = dir_.file("fifo.gif");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int32_t job = 0;
  ASSERT_EQ(kavrix_start(fifo.c_str(), "{\"gif\":true,\"region\":{\"w\":32,\"h\":32}}", &job), 0);
  ASSERT_TRUE(kavrix_test::wait_for_frames(job, 2));
  const char* status = nullptr;
  int32_t rc = -9;
  ASSERT_TRUE(returns_within(30, [&] { rc = kavrix_status(job, &status); },
                             [&] { close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); }))
      << "kavrix_status waited on the FIFO";
  EXPECT_EQ(rc, 0);
  const char* report = nullptr;
  ASSERT_TRUE(returns_within(30, [&] { rc = kavrix_stop(job, &report); },
                             [&] { close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK)); }))
      << "kavrix_stop waited on the FIFO";
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(kavrix_test::gif_intermediates_of(fifo).empty());
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Faults, ReadOnlyMountRefusesEveryWrite) {
  const std::string ro = dir_.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ScopedMount mounted(ro, MS_RDONLY, "size=64k");
  if (!mounted.ok()) GTEST_SKIP() << mounted.error();

  const std::string shot = ro + "/shot.png";
  EXPECT_EQ(kavrix_screenshot(shot.c_str(), kSmallShot, nullptr), -4);
  EXPECT_EQ(std::string(kavrix_last_error()),
            "failed to write PNG file '" + shot + "': rc -2 (Read-only file system)");
  for (const char* name : {"v.mp4", "v.mkv", "v.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = ro + "/" + name;
    const bool gif = std::strstr(name, ".gif") != nullptr;
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(path.c_str(), gif ? "{\"gif\":true,\"region\":{\"w\":32,\"h\":32}}" : kSmallJob, &job), 0);
    EXPECT_TRUE(kavrix_test::wait_for_finished(job, 20000));
    const char* report = nullptr;
    ASSERT_EQ(kavrix_stop(job, &report), 0);
    EXPECT_NE(std::string(report).find("\"size_mb\":0.00,\"duration_s\":0.00,\"frames\":0,"),
              std::string::npos)
        << report;
  }
  EXPECT_EQ(list_directory(ro), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Options texts

struct OptionsCase {
  const char* label;
  std::string text;
  bool valid;       // false: every option keeps its default
  int32_t fps = 30;  // when valid
};

TEST_F(Faults, HostileOptionsTextsGiveDefaultsOrWhatTheyValidlySay) {
  const std::string blanks(1 << 20, ' ');
  const std::string region = "\"region\":{\"w\":24,\"h\":18}";
  const std::vector<OptionsCase> cases = {
      {"a million [", std::string(1000000, '['), false},
      {"deep nesting closed", std::string(200000, '[') + std::string(200000, ']'), false},
      {"deep nesting inside the object",
       "{" + region + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"fps\":12}",
       true, 12},
      {"huge integer", "{" + region + ",\"fps\":1" + std::string(5000, '0') + "}", false},
      {"huge real", "{" + region + ",\"fps\":1e999999}", false},
      // A number, but no integer: the bit rate keeps its default.
      {"integer past 64 bits", "{" + region + ",\"bitrate_kbps\":99999999999999999999999}", true},
      {"invalid UTF-8 in a key", "{" + region + ",\"\xff\xfe\":1}", false},
      {"invalid UTF-8 in a value", "{" + region + ",\"codec\":\"\xc0\xaf\"}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + region + "}", false},
      {"1 MB of white space", blanks, false},
      {"1 MB of white space around an object", blanks + "{" + region + ",\"fps\":14}" + blanks, true,
       14},
      {"key with escapes", "{\"\\u0072egion\":{\"\\u0077\":24,\"h\":18},\"f\\u0070s\":15}", true, 15},
      {"key with an escaped zero", "{" + region + ",\"fps\\u0000\":15}", true, 30},
      {"escaped slash and quote in keys", "{" + region + ",\"fps\\/\":15,\"\\\"fps\":16}", true, 30},
  };
  const std::string shot = dir_.file("opts.png");
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The screenshot shows the region: 24 x 18, or the whole 1920 x 1080
    // screen of the defaults.
    const char* report = nullptr;
    ASSERT_EQ(kavrix_screenshot(shot.c_str(), c.text.c_str(), &report), 0);
    const char* size = c.valid ? "\"width\":24,\"height\":18," : "\"width\":1920,\"height\":1080,";
    EXPECT_NE(std::strstr(report, size), nullptr) << report;

    // The recording shows fps, bit rate, gif and the encoded size.
    kavrix_test::HeldWorkers held;
    int32_t job = 0;
    ASSERT_EQ(kavrix_start(dir_.file("opts.mkv").c_str(), c.text.c_str(), &job), 0);
    const kavrix::RecordingJob& slot = kavrix::g_jobs[job - 1];
    EXPECT_EQ(slot.options.fps, c.valid ? c.fps : 30);
    EXPECT_EQ(slot.options.bitrate_kbps, 8000);
    EXPECT_EQ(slot.options.gif, 0);
    EXPECT_EQ(slot.width, c.valid ? 24 : 1920);
    EXPECT_EQ(slot.height, c.valid ? 18 : 1080);
    ASSERT_EQ(kavrix_stop(job, nullptr), 0);
  }
}

}  // namespace
