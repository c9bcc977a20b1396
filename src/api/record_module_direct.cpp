// For images that link the recording routines in (the tests): the worker is
// right here, nothing is loaded.
#include "api/record_module.h"

#include "record/recording_worker.h"

namespace kavrix {

const RecordModule* record_module(char*, std::size_t) {
  static const RecordModule table{kRecordModuleAbi, &linux_record_thread, &save_replay_of};
  return &table;
}

}  // namespace kavrix
