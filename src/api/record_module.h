// Recording and its FFmpeg dependencies live in a module of their own,
// libkavrix-record.so.VERSION, which the shared library loads beside itself
// on the first kavrix_start: a host that only probes or takes screenshots
// never maps FFmpeg. Images that link every routine in (the tests) take the
// worker directly instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix {

// Bumped whenever the table below or anything it reaches through (the job
// record) changes shape.
constexpr uint32_t kRecordModuleAbi = 5;

// The name the module exports, with C linkage.
constexpr char kRecordModuleEntry[] = "kavrix_record_module";

struct RecordingJob;

struct RecordModule {
  uint32_t abi;
  // Thread entry of one recording job; `arg` is the job's record.
  void* (*record_thread)(void* arg);
  // Writes the job's replay buffer into `path` (see kavrix_save_replay),
  // its report into `report`; gives 0 or a KAVRIX_E_ code with a message in
  // `error`.
  int32_t (*save_replay)(RecordingJob& job, const char* path, char* report,
                         std::size_t report_size, char* error, std::size_t error_size);
};

// The module's entry: the table when the caller was built with the same
// version text, abi and job record size, else null.
using RecordModuleEntry = const RecordModule* (*)(const char* version, uint32_t abi,
                                                 std::size_t job_size);

// The module's table, loading the module on first use. Null when it cannot
// be had; `error` then holds why (cut to `error_size`).
using RecordThread = void* (*)(void*);
const RecordModule* record_module(char* error, std::size_t error_size);

}  // namespace kavrix
