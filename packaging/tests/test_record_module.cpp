// The shared library as a host loads it: probing and screenshots map no
// FFmpeg library; the first kavrix_start loads libkavrix-record from the
// library's own folder (also when the library was opened by a relative name
// and the working directory has changed since); a module that is missing or
// is not the library's makes kavrix_start fail with -4 and a message, while
// everything else goes on working.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Api {
  const char* (*last_error)();
  int32_t (*probe)(const char**);
  int32_t (*screenshot)(const char*, const char*, const char**);
  int32_t (*start)(const char*, const char*, int32_t*);
  int32_t (*status)(int32_t, const char**);
  int32_t (*stop)(int32_t, const char**);
};

template <typename Fn>
void resolve(void* handle, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(handle, name));
  ASSERT_NE(*fn, nullptr) << name;
}

Api resolve_api(void* handle) {
  Api api{};
  resolve(handle, "kavrix_last_error", &api.last_error);
  resolve(handle, "kavrix_probe", &api.probe);
  resolve(handle, "kavrix_screenshot", &api.screenshot);
  resolve(handle, "kavrix_start", &api.start);
  resolve(handle, "kavrix_status", &api.status);
  resolve(handle, "kavrix_stop", &api.stop);
  return api;
}

// Mapped files of this process whose names contain `part`.
int mappings_named(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

bool maps_ffmpeg() {
  for (const char* name : {"libavcodec.so", "libavformat.so", "libavutil.so", "libswscale.so"}) {
    if (mappings_named(name) > 0) return true;
  }
  return false;
}

class RecordModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Headless: the test pattern, whatever the machine runs.
    setenv("DISPLAY", ":4093", 1);
    dir_ = fs::temp_directory_path() /
           ("kavrix-module-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of the library alone in a folder of its own (a separate instance
  // once opened), with the given file as its module, if any.
  fs::path library_copy(const std::string& name, const fs::path& module) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    fs::copy_file(KAVRIX_LIBRARY_PATH, folder / "libkavrix.so.1");
    if (!module.empty()) fs::copy_file(module, folder / KAVRIX_MODULE_NAME);
    return folder;
  }

  fs::path dir_;
};

// Everything in one process, in order: the maps are cumulative.
TEST_F(RecordModule, LoadedOnTheFirstStartOnlyAndFoundFromARelativeName) {
  ASSERT_FALSE(maps_ffmpeg()) << "the test program itself maps FFmpeg";
  const fs::path folder = library_copy("relative", KAVRIX_MODULE_PATH);
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  void* handle = dlopen("./libkavrix.so.1", RTLD_NOW | RTLD_LOCAL);
  fs::current_path(previous);
  ASSERT_NE(handle, nullptr) << dlerror();
  const Api api = resolve_api(handle);

  const char* report = nullptr;
  ASSERT_EQ(api.probe(&report), 0);
  const std::string shot = (dir_ / "shot.png").string();
  ASSERT_EQ(api.screenshot(shot.c_str(), R"({"region":{"x":0,"y":0,"w":64,"h":32}})", &report),
            0)
      << api.last_error();
  EXPECT_FALSE(maps_ffmpeg()) << "probe or screenshot mapped FFmpeg";
  EXPECT_EQ(mappings_named(KAVRIX_MODULE_NAME), 0);

  const std::string clip = (dir_ / "clip.mp4").string();
  int32_t job = 0;
  ASSERT_EQ(api.start(clip.c_str(), R"({"fps":10,"region":{"x":0,"y":0,"w":64,"h":64}})", &job),
            0)
      << api.last_error();
  EXPECT_GT(mappings_named((folder / KAVRIX_MODULE_NAME).string()), 0)
      << "the module beside the library is not the one loaded";
  EXPECT_TRUE(maps_ffmpeg());
  ASSERT_EQ(api.status(job, &report), 0);
  EXPECT_NE(std::string(report).find("\"elapsed_s\""), std::string::npos) << report;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(api.stop(job, &report), 0);
  const std::string stopped = report;
  EXPECT_EQ(stopped.find("\"error\""), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("\"source\":\"pattern\""), std::string::npos) << stopped;
  EXPECT_GT(fs::file_size(clip), 0u);

  // A second job uses the module already loaded.
  ASSERT_EQ(api.start(clip.c_str(), R"({"fps":10,"region":{"x":0,"y":0,"w":64,"h":64}})", &job),
            0)
      << api.last_error();
  ASSERT_EQ(api.stop(job, &report), 0);
}

struct BadModule {
  const char* name;
  // Writes the module file into `path`; nothing written means no module.
  void (*make)(const fs::path& path);
  const char* message_part;
};

void no_module(const fs::path&) {}
void text_file(const fs::path& path) { std::ofstream(path) << "not a shared object\n"; }
void other_library(const fs::path& path) { fs::copy_file(KAVRIX_LIBRARY_PATH, path); }

const BadModule kBadModules[] = {
    {"missing", &no_module, KAVRIX_MODULE_NAME},
    {"not_elf", &text_file, KAVRIX_MODULE_NAME},
    {"no_entry", &other_library, "is not the module of libkavrix 1.0.0"},
};

TEST_F(RecordModule, AModuleThatCannotBeLoadedFailsTheStartCleanly) {
  for (const BadModule& bad : kBadModules) {
    SCOPED_TRACE(bad.name);
    const fs::path folder = library_copy(bad.name, {});
    bad.make(folder / KAVRIX_MODULE_NAME);
    const std::string library = (folder / "libkavrix.so.1").string();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const Api api = resolve_api(handle);

    const std::string clip = (folder / "clip.mp4").string();
    for (int attempt = 0; attempt < 2; ++attempt) {
      int32_t job = 77;
      EXPECT_EQ(api.start(clip.c_str(), nullptr, &job), -4);
      EXPECT_EQ(job, 77) << "the handle is written on failure";
      const std::string message = api.last_error();
      EXPECT_EQ(message.rfind("cannot load the recording module: ", 0), 0u) << message;
      EXPECT_NE(message.find(bad.message_part), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(clip));
    // No job was taken: handles stay invalid, the other functions work.
    const char* report = nullptr;
    EXPECT_EQ(api.status(1, &report), -1);
    EXPECT_EQ(api.stop(1, &report), -1);
    const std::string shot = (folder / "shot.png").string();
    EXPECT_EQ(api.screenshot(shot.c_str(), R"({"region":{"x":0,"y":0,"w":8,"h":8}})", &report),
              0)
        << api.last_error();
  }
}

}  // namespace
