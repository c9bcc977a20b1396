// Writing a job's replay buffer into a file of its own (kavrix_save_replay).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

class ReplayBuffer;

// The container for the replay file at `path`, by its extension (.mp4,
// .mov, .mkv, .webm, any case): the muxer's name, or null for any other.
const char* replay_muxer_for(const char* path);

// What a save wrote.
struct ReplayWritten {
  int64_t size_bytes = 0;
  double duration_s = 0;
  int64_t frames = 0;
};

// Takes a snapshot of `buffer` and writes it into `path`: its video from
// its first key picture on, the sound of the same stretch, the time line
// moved to start at 0 there. MP4 and MOV are written as regular files with
// their index in front. The file is written under a fresh name in the same
// folder and takes `path` only once whole, over a file that was there; on
// failure nothing of it is left. Gives 0 or a KAVRIX_E_ code with a message
// in `error`.
int32_t write_replay(const ReplayBuffer& buffer, const char* path, ReplayWritten* written,
                     char* error, std::size_t error_size);

}  // namespace kavrix
