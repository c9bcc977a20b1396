/*
 * Gives a test its own directory or working directory and undoes that on destruction, and finds a
 * GIF job's intermediates by matching each entry of the job's folder against the expected name
 * pattern.
 */
#include "temp_dir.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrix_test {

bool is_gif_intermediate_of(const std::string& gif_path, const std::string& name) {
  static const std::string kSuffix = ".tmp.mp4";
  const std::size_t letters = 12;
  // Checking the exact length first keeps every index below in range: "a.gif" needs 5 + 1 + 12 + 8
  // = 26 characters.
  if (name.size() != gif_path.size() + 1 + letters + kSuffix.size()) return false;
  if (name.compare(0, gif_path.size(), gif_path) != 0 || name[gif_path.size()] != '.') {
    return false;
  }
  for (std::size_t i = gif_path.size() + 1; i < gif_path.size() + 1 + letters; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::vector<std::string> gif_intermediates_of(const std::string& gif_path) {
  std::vector<std::string> found;
  const std::filesystem::path gif(gif_path);
  const std::filesystem::path folder = gif.has_parent_path() ? gif.parent_path() : ".";
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives no entries, so the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = (folder / entry.path().filename()).string();
    // Names must start with gif_path as it was given: for a bare "a.gif", the "./" that folder
    // adds would prevent a match.
    const std::string as_named =
        gif.has_parent_path() ? name : entry.path().filename().string();
    if (is_gif_intermediate_of(gif_path, as_named)) found.push_back(as_named);
  }
  return found;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
  // real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavrix-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  char buf[4096];
  old_ = getcwd(buf, sizeof buf) ? buf : "/";
  EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

ScopedCwd::~ScopedCwd() { (void)chdir(old_.c_str()); }

}  // namespace kavrix_test
