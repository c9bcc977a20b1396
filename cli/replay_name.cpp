/*
 * Builds the path for a replay save from the recording's name, a time stamp and the caller's check
 * for names in use. Nothing here creates the file, so a name is only as free as that check says.
 */
#include "replay_name.h"

#include <filesystem>

namespace kavrix_cli {

std::string replay_folder(const std::string& replay_dir, const std::string& output) {
  if (!replay_dir.empty()) return replay_dir;
  return std::filesystem::path(output).parent_path().string();
}

std::string replay_file_name(const std::string& folder, const std::string& output,
                             const std::tm& when,
                             const std::function<bool(const std::string&)>& taken) {
  const std::filesystem::path file = std::filesystem::path(output).filename();
  std::string stem = file.stem().string();
  std::string extension = file.extension().string();
  if (stem.empty()) stem = "kavrix";
  if (extension.empty()) extension = ".mp4";
  char stamp[32];
  // strftime returns 0 when the stamp does not fit and leaves the buffer unspecified, so it
  // becomes an empty string.
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when) == 0) stamp[0] = '\0';
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += stem + "-replay-" + stamp;
  std::string name = prefix + extension;
  for (int n = 2; taken(name); ++n) name = prefix + "-" + std::to_string(n) + extension;
  return name;
}

}  // namespace kavrix_cli
