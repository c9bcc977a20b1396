// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <vector>

namespace kavrix_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs in `dir` for its lifetime (a failed change of directory is a test
// failure), then goes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// Whether `name` is what a GIF job at `gif_path` names its intermediate
// file: the path, a dot, twelve letters or digits and ".tmp.mp4".
bool is_gif_intermediate_of(const std::string& gif_path, const std::string& name);

// The intermediate files of the GIF job at `gif_path` in its folder.
std::vector<std::string> gif_intermediates_of(const std::string& gif_path);

}  // namespace kavrix_test
