// The worker thread of one recording job.
#pragma once

#include "record/media_output.h"

namespace kavrix {

struct RecordingJob;

// What the worker asks of its container writer, from the job record.
OutputSettings output_settings_for(const RecordingJob& job);

// Thread entry; `arg` is the job's slot in g_jobs. Sets up the container
// writer and encoders, runs the capture loop until the stop request,
// finishes the file, closes its X connection, converts a GIF job's
// intermediate file and removes it. A setup failure leaves a message in the
// job's error_text, everything released. Always gives null.
void* linux_record_thread(void* arg);

// kavrix_save_replay's work (RecordModule::save_replay), in replay_save.cpp.
int32_t save_replay_of(RecordingJob& job, const char* path, char* report, std::size_t report_size,
                       char* error, std::size_t error_size);

}  // namespace kavrix
