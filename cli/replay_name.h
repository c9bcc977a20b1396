// Where a save of the replay goes: a name of its own for each save, made
// from the recording's file name and the time of the save.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace kavrix_cli {

// The folder for the saves: `replay_dir` when given, else the folder of
// `output` (the file the user named), else "" (the current folder).
std::string replay_folder(const std::string& replay_dir, const std::string& output);

// FOLDER/STEM-replay-YYYYmmdd-HHMMSS.EXT for a save at `when` (local time):
// STEM and EXT those of `output`, "kavrix" and ".mp4" when it is empty (a
// recording into memory only) or has no extension. A name that `taken`
// says is in use gets -2, -3, ... before its extension, so that a save
// never replaces an earlier one.
std::string replay_file_name(const std::string& folder, const std::string& output,
                             const std::tm& when,
                             const std::function<bool(const std::string&)>& taken);

}  // namespace kavrix_cli
