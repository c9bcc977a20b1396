/*
 * Walks /proc to take a snapshot of what the calling process holds, and compares such snapshots.
 * take_process_resources gathers descriptors, threads, children and SysV segments one after
 * another, so a snapshot is not atomic, and descriptors or processes that vanish midway are
 * skipped. Descriptors and children are sorted by number, which lets same_fds compare by position
 * and settle_to compare the child lists directly. settle_to repeats the snapshot until it matches
 * an earlier one, and new_fds words what was added.
 */
#include "process_resources.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wait_until.h"

namespace kavrix_test {

namespace {

// Names come in readdir's order, unsorted; a directory that can't be opened looks the same as an
// empty one.
std::vector<std::string> entries(const char* path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path);
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parent pid and state from /proc/PID/stat; the command name may hold
// blanks and parentheses, so the fields are read after its last ')'.
bool read_stat(const std::string& pid, pid_t* ppid, char* state) {
  // C stdio: a process that ends meanwhile fails the read (ESRCH), which an
  // ifstream would throw for.
  FILE* in = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (!in) return false;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
  std::fclose(in);
  const std::string text(buffer, n);
  // For "42 (a) b) S 7 ..." the last ')' leaves " S 7 ...", which gives state S and parent 7.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  long parent = 0;
  rest >> *state >> parent;
  *ppid = static_cast<pid_t>(parent);
  return static_cast<bool>(rest);
}

// Needs both lists sorted by descriptor number. Comparing the target too catches a number that was
// closed and reused for something else.
bool same_fds(const ProcessResources& a, const ProcessResources& b) {
  if (a.fds.size() != b.fds.size()) return false;
  for (std::size_t i = 0; i < a.fds.size(); ++i) {
    if (a.fds[i].fd != b.fds[i].fd || a.fds[i].target != b.fds[i].target) return false;
  }
  return true;
}

}  // namespace

int ProcessResources::sockets() const {
  return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const OpenFd& f) {
    return f.target.rfind("socket:", 0) == 0;
  }));
}

int ProcessResources::pipes() const {
  return static_cast<int>(std::count_if(
      fds.begin(), fds.end(), [](const OpenFd& f) { return f.target.rfind("pipe:", 0) == 0; }));
}

ProcessResources take_process_resources() {
  ProcessResources r;
  DIR* dir = opendir("/proc/self/fd");
  if (dir) {
    // Listing the directory opens a descriptor of its own, which would otherwise show up in the
    // snapshot.
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (!all_digits(e->d_name)) continue;
      const int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n < 0) continue;  // closed meanwhile
      // readlink writes no terminator; the size passed above keeps one byte free for it.
      target[n] = '\0';
      r.fds.push_back({fd, target});
    }
    closedir(dir);
  }
  std::sort(r.fds.begin(), r.fds.end(), [](const OpenFd& a, const OpenFd& b) { return a.fd < b.fd; });
  const std::vector<std::string> tasks = entries("/proc/self/task");
  r.threads = static_cast<int>(tasks.size());
  for (const std::string& task : tasks) {
    // As above for a thread that ends meanwhile.
    std::string name;
    // A thread whose name can't be read still counts in threads and adds an empty name.
    if (FILE* comm = std::fopen(("/proc/self/task/" + task + "/comm").c_str(), "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, comm)) name.assign(text, std::strcspn(text, "\n"));
      std::fclose(comm);
    }
    r.thread_names += (r.thread_names.empty() ? "" : ", ") + name;
  }
  const pid_t self = getpid();
  // Children are found by scanning every process for this one as its parent. A zombie keeps its
  // /proc entry until it is reaped, so it lands in both children and zombies.
  for (const std::string& name : entries("/proc")) {
    if (!all_digits(name)) continue;
    pid_t ppid = 0;
    char state = '?';
    if (!read_stat(name, &ppid, &state) || ppid != self) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    r.children.push_back(pid);
    if (state == 'Z') r.zombies.push_back(pid);
  }
  std::sort(r.children.begin(), r.children.end());
  r.shm_segments = shm_segments_created_by(self);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The kernel names SysV mappings "/SYSV" plus the key. Lines are counted, so a segment
    // attached twice adds two.
    if (line.find(" /SYSV") != std::string::npos) ++r.shm_mappings;
  }
  return r;
}

int shm_segments_created_by(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // key shmid perms size cpid lpid nattch ...
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    // A row counts only if it parses as far as the creator's pid.
    if (fields >> key >> id >> perms >> size >> cpid && cpid == pid) ++count;
  }
  return count;
}

std::string new_fds(const ProcessResources& before, const ProcessResources& after) {
  std::string out;
  for (const OpenFd& f : after.fds) {
    // A reused number with another target counts as new. Descriptors that were closed since
    // `before` are not reported.
    const bool old = std::any_of(before.fds.begin(), before.fds.end(), [&](const OpenFd& b) {
      return b.fd == f.fd && b.target == f.target;
    });
    if (!old) out += std::to_string(f.fd) + " -> " + f.target + "\n";
  }
  return out;
}

ProcessResources settle_to(const ProcessResources& before, int64_t timeout_ms) {
  ProcessResources now;
  wait_until(
      [&] {
        // Kept outside the lambda so that the last snapshot is returned even after a timeout; the
        // caller has to compare it to learn whether things settled.
        now = take_process_resources();
        // Zombies must be gone even if `before` had some.
        return now.threads == before.threads && now.children == before.children &&
               now.zombies.empty() && same_fds(before, now) &&
               now.shm_segments == before.shm_segments && now.shm_mappings == before.shm_mappings;
      },
      std::chrono::milliseconds(timeout_ms));
  return now;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names = entries(path.c_str());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kavrix_test
