// The one symbol libkavrix-record exports: its table, for a library of the
// same build.
#include <cstring>

#include "api/record_module.h"
#include "record/job_table.h"
#include "record/recording_worker.h"

namespace {

constexpr kavrix::RecordModule kModule{kavrix::kRecordModuleAbi, &kavrix::linux_record_thread,
                                       &kavrix::save_replay_of};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kavrix::RecordModule*
kavrix_record_module(const char* version, uint32_t abi, std::size_t job_size) {
  if (!version || std::strcmp(version, KAVRIX_VERSION_TEXT) != 0) return nullptr;
  if (abi != kavrix::kRecordModuleAbi || job_size != sizeof(kavrix::RecordingJob)) return nullptr;
  return &kModule;
}
