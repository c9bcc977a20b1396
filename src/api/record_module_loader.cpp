// The shared library's side of the recording module: on the first
// kavrix_start, libkavrix-record.so.VERSION is loaded by absolute path from
// the directory this library was loaded from, and kept loaded (its worker
// threads and Xlib hold pointers into it).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "api/record_module.h"
#include "kavrix.h"
#include "record/job_table.h"

namespace kavrix {

namespace {

constexpr char kModuleFile[] = "libkavrix-record.so." KAVRIX_VERSION_TEXT;

std::mutex g_module_mutex;
const RecordModule* g_record_module = nullptr;

// The path of the mapped file that holds `address`, from /proc/self/maps:
// the kernel's name for it, always absolute.
std::string mapped_file_of(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return {};
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string found;
  char line[4096 + 256];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long begin = 0, end = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &begin, &end, &path_at) < 2) continue;
    if (at < begin || at >= end || line[path_at] != '/') continue;
    found = line + path_at;
    while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    break;
  }
  std::fclose(maps);
  return found;
}

// The directory of this library file, ending in '/'; empty when unknown.
std::string library_directory() {
  const void* self = reinterpret_cast<const void*>(&kavrix_start);
  Dl_info info{};
  std::string path;
  if (dladdr(self, &info) != 0 && info.dli_fname) path = info.dli_fname;
  // A library opened by a relative name keeps that name, which the working
  // directory may no longer match.
  if (path.empty() || path[0] != '/') path = mapped_file_of(self);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const RecordModule* load(char* error, std::size_t error_size) {
  const std::string directory = library_directory();
  if (directory.empty()) {
    std::snprintf(error, error_size, "cannot load the recording module: "
                  "the library's own directory is unknown");
    return nullptr;
  }
  const std::string path = directory + kModuleFile;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    const char* why = dlerror();
    std::snprintf(error, error_size, "cannot load the recording module: %s",
                  why ? why : path.c_str());
    return nullptr;
  }
  auto entry = reinterpret_cast<RecordModuleEntry>(dlsym(module, kRecordModuleEntry));
  const RecordModule* table =
      entry ? entry(KAVRIX_VERSION_TEXT, kRecordModuleAbi, sizeof(RecordingJob)) : nullptr;
  if (!table || table->abi != kRecordModuleAbi || !table->record_thread ||
      !table->save_replay) {
    std::snprintf(error, error_size,
                  "cannot load the recording module: %s is not the module of libkavrix %s",
                  path.c_str(), KAVRIX_VERSION_TEXT);
    return nullptr;  // stays mapped (RTLD_NODELETE); never called
  }
  return table;
}

}  // namespace

const RecordModule* record_module(char* error, std::size_t error_size) {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_record_module) g_record_module = load(error, error_size);
  return g_record_module;
}

}  // namespace kavrix
