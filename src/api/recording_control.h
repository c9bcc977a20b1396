// Starting, polling and stopping recordings (exported as kavrix_start,
// kavrix_status and kavrix_stop).
#pragma once

#include <pthread.h>

#include <cstdint>

namespace kavrix {

// How kavrix_start creates worker threads: pthread_create, or a stand-in
// that a test puts here.
using WorkerSpawner = int (*)(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg);
extern WorkerSpawner g_worker_spawner;

// Seconds since `start_ms` at `now`, for the status report: 0 before the
// worker's first start mark (start_ms 0) and never below 0.
double elapsed_seconds(int64_t start_ms, int64_t now);

}  // namespace kavrix
