// What the test process holds at a moment: open file descriptors, threads,
// child processes and zombies, shared-memory segments, read from /proc. For checks that a workload
// leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix_test {

struct OpenFd {
  int fd;
  std::string target;  // readlink of /proc/self/fd/N: a path, "socket:[...]", "pipe:[...]"
};

struct ProcessResources {
  std::vector<OpenFd> fds;
  int threads = 0;                // entries of /proc/self/task
  std::string thread_names;       // their names, for messages
  std::vector<pid_t> children;    // processes whose parent is this one, zombies included
  std::vector<pid_t> zombies;     // the children among them that wait to be reaped
  int shm_segments = 0;           // SysV shared-memory segments this process created
  int shm_mappings = 0;           // SysV shared-memory segments mapped into this process

  int sockets() const;  // X connections and every other socket
  int pipes() const;
};

ProcessResources take_process_resources();

// The SysV shared-memory segments that process `pid` created and that still
// exist (/proc/sysvipc/shm), removed-but-attached ones included.
int shm_segments_created_by(pid_t pid);

// The descriptors of `after` that `before` does not hold (same number and
// target), one per line; empty when there are none.
std::string new_fds(const ProcessResources& before, const ProcessResources& after);

// Polls until the thread count, the child list and the descriptor list are
// back to those of `before` (threads that were joined may linger in /proc
// for a moment), at most `timeout_ms`. Gives the last snapshot taken.
ProcessResources settle_to(const ProcessResources& before, int64_t timeout_ms = 10000);

// Names in the directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);

}  // namespace kavrix_test
