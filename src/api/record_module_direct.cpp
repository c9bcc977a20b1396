// For images that link the recording routines in (the tests): the worker is
// right here, nothing is loaded.
#include "api/record_module.h"

#include "record/recording_worker.h"

namespace kavrix {

RecordThread record_thread_entry(char*, std::size_t) { return &linux_record_thread; }

}  // namespace kavrix
